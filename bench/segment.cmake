add_executable(segment_bench ${CMAKE_CURRENT_SOURCE_DIR}/segment_bench.cpp)
target_link_libraries(segment_bench PRIVATE orvane_segment benchmark::benchmark)
