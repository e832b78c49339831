# kowdm_throughput: WRITE(10) and READ(10)/READ(12) throughput through kowdmd's socket.
if(TARGET miru_test_support)
  add_executable(kowdm_throughput ${CMAKE_CURRENT_LIST_DIR}/kowdm_throughput.cpp)
  target_link_libraries(kowdm_throughput PRIVATE miru_test_support benchmark::benchmark)
endif()
# The benchmark's own exit code: an error while measuring is a failure of the run.
if(TARGET kowdm_throughput AND MIRU_TESTS)
  add_test(NAME KowdmThroughput.ExitsNonZeroWhenTheServiceGoesAway
           COMMAND ${CMAKE_SOURCE_DIR}/tests/kowdm/bench_exit_test.sh $<TARGET_FILE:kowdm_throughput>)
  set_tests_properties(KowdmThroughput.ExitsNonZeroWhenTheServiceGoesAway PROPERTIES TIMEOUT 120)
endif()
