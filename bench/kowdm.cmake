# kowdm_throughput: WRITE(10) and READ(10)/READ(12) throughput through kowdmd's socket.
if(TARGET miru_test_support)
  add_executable(kowdm_throughput ${CMAKE_CURRENT_LIST_DIR}/kowdm_throughput.cpp)
  target_link_libraries(kowdm_throughput PRIVATE miru_test_support benchmark::benchmark)
endif()
