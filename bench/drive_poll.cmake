# drive_poll: CPU per tick of miru's idle drive list against a bare KoCommand loop of the same polls.
if(TARGET miru AND TARGET miru_test_support)
  add_executable(drive_poll ${CMAKE_CURRENT_LIST_DIR}/drive_poll.cpp ${PROJECT_SOURCE_DIR}/tests/app/program_fixture.cpp)
  target_include_directories(drive_poll PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
  target_link_libraries(drive_poll PRIVATE miru_core kokit miru_test_support)
  target_compile_definitions(drive_poll PRIVATE MIRU_PROGRAM_PATH="$<TARGET_FILE:miru>" MIRU_SIM_ROBOT_PATH="" MIRU_KOVIRT_TOOL_PATH="")
  add_dependencies(drive_poll miru)
endif()
