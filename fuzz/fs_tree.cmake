# Random trees and names: insert, compute, generate into memory, check.
add_executable(fuzz_fs_tree ${CMAKE_CURRENT_LIST_DIR}/fs_tree.cpp)
target_include_directories(fuzz_fs_tree PRIVATE ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(fuzz_fs_tree PRIVATE kokit)
target_compile_options(fuzz_fs_tree PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_fs_tree PRIVATE -fsanitize=fuzzer,address,undefined)
