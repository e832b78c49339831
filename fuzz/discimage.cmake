# The DiscImage reader on arbitrary descriptors and part files.
add_executable(fuzz_discimage ${CMAKE_CURRENT_LIST_DIR}/discimage.cpp)
target_include_directories(fuzz_discimage PRIVATE ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(fuzz_discimage PRIVATE kokit)
target_compile_options(fuzz_discimage PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_discimage PRIVATE -fsanitize=fuzzer,address,undefined)
