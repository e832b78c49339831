# app_startup: exec to mapped main window of miru against a bare Qt window.
find_package(Qt6 COMPONENTS Widgets QUIET)
if(TARGET miru AND TARGET Qt6::Widgets)
  add_executable(bare_qt_window ${CMAKE_CURRENT_LIST_DIR}/bare_qt_window.cpp)
  target_link_libraries(bare_qt_window PRIVATE Qt6::Widgets)
  add_executable(app_startup ${CMAKE_CURRENT_LIST_DIR}/app_startup.cpp)
  target_compile_definitions(app_startup PRIVATE
    MIRU_PROGRAM_PATH="$<TARGET_FILE:miru>"
    MIRU_BARE_WINDOW_PATH="$<TARGET_FILE:bare_qt_window>")
  add_dependencies(app_startup miru bare_qt_window)
endif()
