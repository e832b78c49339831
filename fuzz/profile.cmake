# The profile-file reader on arbitrary bytes: key lookup, numbers and CheckKey.
add_executable(fuzz_profile ${CMAKE_CURRENT_LIST_DIR}/profile_fuzz.cpp)
target_include_directories(fuzz_profile PRIVATE ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(fuzz_profile PRIVATE kokit)
target_compile_options(fuzz_profile PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_profile PRIVATE -fsanitize=fuzzer,address,undefined)
