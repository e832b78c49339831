# fuzz_drive_probe: the drive probe (media bits, capabilities, serial, buffer size)
# on arbitrary drive answers. The probe is compiled into the target itself so it
# carries the fuzzer's coverage instrumentation.
add_executable(fuzz_drive_probe
  ${CMAKE_CURRENT_LIST_DIR}/drive_probe.cpp
  ${PROJECT_SOURCE_DIR}/engine/device/probe.cpp)
target_include_directories(fuzz_drive_probe PRIVATE ${PROJECT_SOURCE_DIR}/engine ${PROJECT_SOURCE_DIR}/engine/include)
target_link_libraries(fuzz_drive_probe PRIVATE kokit)
target_compile_options(fuzz_drive_probe PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_drive_probe PRIVATE -fsanitize=fuzzer,address,undefined)
