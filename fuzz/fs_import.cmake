# Disc images of forged sectors into KoFSLoadExisting's walkers (UDF, Joliet, ISO 9660 with or without Rock Ridge).
add_executable(fuzz_fs_import ${CMAKE_CURRENT_LIST_DIR}/fs_import.cpp)
target_include_directories(fuzz_fs_import PRIVATE ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(fuzz_fs_import PRIVATE kokit)
target_compile_options(fuzz_fs_import PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_fs_import PRIVATE -fsanitize=fuzzer,address,undefined)
