# fuzz_drive: random command sequences against a virtual recorder holding one of
# several media, and random media descriptions. The drive sources are compiled
# into the target so they carry the fuzzer's coverage instrumentation.
find_package(nlohmann_json REQUIRED)
set(_kowdm_drive_dir ${PROJECT_SOURCE_DIR}/drivers/kowdm/drive)
add_executable(fuzz_drive
  ${CMAKE_CURRENT_LIST_DIR}/drive.cpp
  ${_kowdm_drive_dir}/cd_codec.cpp
  ${_kowdm_drive_dir}/medium.cpp
  ${_kowdm_drive_dir}/personality.cpp
  ${_kowdm_drive_dir}/drive.cpp
  ${_kowdm_drive_dir}/cmd_basic.cpp
  ${_kowdm_drive_dir}/cmd_config.cpp
  ${_kowdm_drive_dir}/cmd_disc.cpp
  ${_kowdm_drive_dir}/cmd_read.cpp
  ${_kowdm_drive_dir}/cmd_write.cpp
  ${_kowdm_drive_dir}/cmd_perf.cpp
  ${_kowdm_drive_dir}/media_io.cpp)
target_include_directories(fuzz_drive PRIVATE ${_kowdm_drive_dir})
target_link_libraries(fuzz_drive PRIVATE nlohmann_json::nlohmann_json kowdm_protocol miru_platform Threads::Threads)
target_compile_options(fuzz_drive PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_drive PRIVATE -fsanitize=fuzzer,address,undefined)
