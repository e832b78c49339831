# app_startup: exec to mapped main window and filled drive list of miru (2 and 23
# recorders) against a bare Qt window.
find_package(Qt6 COMPONENTS Widgets QUIET)
if(TARGET miru AND TARGET Qt6::Widgets AND TARGET miru_test_support)
  add_executable(bare_qt_window ${CMAKE_CURRENT_LIST_DIR}/bare_qt_window.cpp)
  target_link_libraries(bare_qt_window PRIVATE Qt6::Widgets)
  add_executable(app_startup ${CMAKE_CURRENT_LIST_DIR}/app_startup.cpp ${PROJECT_SOURCE_DIR}/tests/app/program_fixture.cpp)
  target_include_directories(app_startup PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
  target_link_libraries(app_startup PRIVATE miru_test_support)
  target_compile_definitions(app_startup PRIVATE
    MIRU_PROGRAM_PATH="$<TARGET_FILE:miru>"
    MIRU_BARE_WINDOW_PATH="$<TARGET_FILE:bare_qt_window>"
    MIRU_SIM_ROBOT_PATH="" MIRU_KOVIRT_TOOL_PATH="")
  add_dependencies(app_startup miru bare_qt_window)
endif()
