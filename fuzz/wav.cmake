# fuzz_wav: KoAudioInfo (and the conversion of what it describes) on arbitrary files.
add_executable(fuzz_wav ${CMAKE_CURRENT_LIST_DIR}/wav.cpp)
target_include_directories(fuzz_wav PRIVATE ${CMAKE_SOURCE_DIR}/engine)
target_link_libraries(fuzz_wav PRIVATE kokit)
target_compile_options(fuzz_wav PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_wav PRIVATE -fsanitize=fuzzer,address,undefined)
