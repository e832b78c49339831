# fs_import_reads [FILES]: a disc of 20,000 files (by default) in folders of
# 100, made by genisoimage as Joliet and as UDF, loaded from a virtual
# recorder; counts the READ commands and sectors (goal: each directory extent
# and file entry read once) and times the load.
if(TARGET miru_test_support)
  add_executable(fs_import_reads ${CMAKE_CURRENT_LIST_DIR}/fs_import_reads.cpp)
  target_link_libraries(fs_import_reads PRIVATE kokit miru_test_support)
endif()
