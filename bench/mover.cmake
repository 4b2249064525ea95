add_executable(mover_bench ${CMAKE_CURRENT_LIST_DIR}/mover_bench.cpp)
target_link_libraries(mover_bench PRIVATE orvane_storage orvane_store fmt::fmt)
