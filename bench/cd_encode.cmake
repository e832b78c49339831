# cd_encode: the engine's raw-writing sector encoder (Mode 1, Mode 2 Form 1,
# with scrambling) on one core, beside the device service's encoder as the floor.
if(TARGET benchmark::benchmark AND TARGET kowdm_drive)
  add_executable(cd_encode ${CMAKE_CURRENT_LIST_DIR}/cd_encode.cpp)
  target_include_directories(cd_encode PRIVATE ${PROJECT_SOURCE_DIR}/engine)
  target_link_libraries(cd_encode PRIVATE kokit kowdm_drive benchmark::benchmark)
endif()
