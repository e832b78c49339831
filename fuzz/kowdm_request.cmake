# fuzz_kowdm_request: the device service's request handling on arbitrary bytes.
find_package(nlohmann_json REQUIRED)
set(_kowdm_service_dir ${CMAKE_SOURCE_DIR}/drivers/kowdm/service)
add_executable(fuzz_kowdm_request
  ${CMAKE_CURRENT_LIST_DIR}/kowdm_request.cpp
  ${_kowdm_service_dir}/request.cpp
  ${_kowdm_service_dir}/service.cpp
  ${_kowdm_service_dir}/sg_device.cpp
  ${_kowdm_service_dir}/virtual_device.cpp
  ${_kowdm_service_dir}/fallback_drive.cpp
)
target_include_directories(fuzz_kowdm_request PRIVATE ${_kowdm_service_dir} ${CMAKE_SOURCE_DIR}/drivers/kowdm/drive)
target_link_libraries(fuzz_kowdm_request PRIVATE kowdm_protocol nlohmann_json::nlohmann_json Threads::Threads)
target_compile_options(fuzz_kowdm_request PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_kowdm_request PRIVATE -fsanitize=fuzzer,address,undefined)
