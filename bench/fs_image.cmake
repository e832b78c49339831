# fs_image_tree: building and computing file-system trees in the engine (no
# file data). The whole-image comparison with the peers is fs_image.sh.
add_executable(fs_image_tree ${CMAKE_CURRENT_LIST_DIR}/fs_image_tree.cpp)
target_link_libraries(fs_image_tree PRIVATE kokit benchmark::benchmark)
