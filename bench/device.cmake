# device_commands: the engine's transport 11 client (KoCommand) against kowdmd.
if(TARGET miru_test_support)
  add_executable(device_commands ${CMAKE_CURRENT_LIST_DIR}/device_commands.cpp)
  target_link_libraries(device_commands PRIVATE kokit miru_test_support benchmark::benchmark)
endif()
