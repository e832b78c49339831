# fuzz_wav: KoAudioInfo (and the conversion of what it describes) on arbitrary files.
# The WAV sources are compiled into the target so that the fuzzer sees their
# coverage; the rest of the engine comes from kokit.
set(_wav_dir ${CMAKE_SOURCE_DIR}/engine/formats)
add_executable(fuzz_wav
  ${CMAKE_CURRENT_LIST_DIR}/wav.cpp
  ${_wav_dir}/wav_convert.cpp
  ${_wav_dir}/wav_info.cpp
  ${_wav_dir}/wav_writer.cpp
)
target_include_directories(fuzz_wav PRIVATE ${CMAKE_SOURCE_DIR}/engine)
target_link_libraries(fuzz_wav PRIVATE kokit)
target_compile_options(fuzz_wav PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_wav PRIVATE -fsanitize=fuzzer,address,undefined)
