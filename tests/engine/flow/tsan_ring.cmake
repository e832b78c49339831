# Builds the ring tests with ThreadSanitizer in BIN from the sources in SRC and
# runs them; any report of a race fails the run.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${BIN} -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRU_TSAN=ON -DMIRU_BENCH=OFF
                RESULT_VARIABLE r OUTPUT_QUIET)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "configuring the ThreadSanitizer build failed (${r})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BIN} --target ring_test RESULT_VARIABLE r OUTPUT_QUIET)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "building the ring tests under ThreadSanitizer failed (${r})")
endif()
# The engine's locks are shared by every engine process of the user; the tests
# running beside this one would make a ThreadSanitizer build, many times slower,
# miss the file table's one-second lock. Its own set of locks keeps it to the
# ring's own threads, which is what it is here to judge.
set(ENV{MIRU_LOCK_SCOPE} "tsan-ring")
set(ENV{TSAN_OPTIONS} "halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
execute_process(COMMAND ${BIN}/tests/engine/flow/ring_test RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "the ring tests failed under ThreadSanitizer (${r})")
endif()
