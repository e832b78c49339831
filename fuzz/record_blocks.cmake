# fuzz_cdtext_packs and fuzz_cue_sheet: the recording engine's CD-Text pack and
# cue sheet builders on arbitrary texts and track tables. The builders are
# compiled into the targets so they carry the fuzzer's coverage.
foreach(name cdtext_packs cue_sheet)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp ${PROJECT_SOURCE_DIR}/engine/flow/${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/engine ${PROJECT_SOURCE_DIR}/engine/include)
  target_link_libraries(fuzz_${name} PRIVATE kokit)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
