# IFO numbers from the input: the DVD-Video/DVD-Audio placement plan and the
# layer break over files made of its bytes.
add_executable(fuzz_ifo ${CMAKE_CURRENT_LIST_DIR}/ifo.cpp)
target_include_directories(fuzz_ifo PRIVATE ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(fuzz_ifo PRIVATE kokit)
target_compile_options(fuzz_ifo PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_ifo PRIVATE -fsanitize=fuzzer,address,undefined)
