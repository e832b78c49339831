# fuzz_disc_tables: random table-of-contents, track-information and CD-Text
# replies fed to the disc table builders. The builders are compiled into the
# target itself so they carry the fuzzer's coverage instrumentation.
add_executable(fuzz_disc_tables
  ${CMAKE_CURRENT_LIST_DIR}/disc_tables.cpp
  ${PROJECT_SOURCE_DIR}/engine/disc/tables.cpp
  ${PROJECT_SOURCE_DIR}/engine/disc/cdtext.cpp)
target_include_directories(fuzz_disc_tables PRIVATE ${PROJECT_SOURCE_DIR}/engine ${PROJECT_SOURCE_DIR}/engine/include)
target_compile_options(fuzz_disc_tables PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_disc_tables PRIVATE -fsanitize=fuzzer,address,undefined)
