# audio_decode: compressed audio through the decoder callback against the ffmpeg program.
add_executable(audio_decode ${CMAKE_CURRENT_LIST_DIR}/audio_decode.cpp)
target_link_libraries(audio_decode PRIVATE miru_audio kokit)
miru_audio_module_beside(audio_decode)
