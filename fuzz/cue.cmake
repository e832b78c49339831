# fuzz_cue: the CUE sheet parser on arbitrary text.
add_executable(fuzz_cue ${CMAKE_CURRENT_LIST_DIR}/cue.cpp ${CMAKE_SOURCE_DIR}/engine/formats/cue.cpp)
target_include_directories(fuzz_cue PRIVATE ${CMAKE_SOURCE_DIR}/engine)
target_link_libraries(fuzz_cue PRIVATE kokit)
target_compile_options(fuzz_cue PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_cue PRIVATE -fsanitize=fuzzer,address,undefined)
