# record_many: one input recorded on one, then four virtual recorders with
# emulated speed; whole-run timing (goal: four within 1.2 x one) and a count of
# the source bytes the input delivered (each once, whatever the recorders).
if(TARGET miru_test_support)
  add_executable(record_many ${CMAKE_CURRENT_LIST_DIR}/record_many.cpp)
  target_link_libraries(record_many PRIVATE kokit miru_test_support)
endif()
