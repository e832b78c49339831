# fuzz_disc_tables: random table-of-contents, track-information and CD-Text
# replies fed to the disc table builders.
add_executable(fuzz_disc_tables ${CMAKE_CURRENT_LIST_DIR}/disc_tables.cpp)
target_include_directories(fuzz_disc_tables PRIVATE ${PROJECT_SOURCE_DIR}/engine)
target_compile_options(fuzz_disc_tables PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_disc_tables PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_disc_tables PRIVATE kokit)
