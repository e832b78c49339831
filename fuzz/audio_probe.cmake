# fuzz_audio_probe: describe and decode of compressed audio from memory (miru_audio on FFmpeg).
add_executable(fuzz_audio_probe ${CMAKE_CURRENT_LIST_DIR}/audio_probe.cpp)
target_link_libraries(fuzz_audio_probe PRIVATE miru_audio kokit)
target_compile_options(fuzz_audio_probe PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_audio_probe PRIVATE -fsanitize=fuzzer,address,undefined)
miru_audio_module_beside(fuzz_audio_probe)
