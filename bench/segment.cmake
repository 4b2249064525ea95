add_executable(segment_bench ${CMAKE_CURRENT_LIST_DIR}/segment_bench.cpp)
target_link_libraries(segment_bench PRIVATE orvane_segment benchmark::benchmark)
