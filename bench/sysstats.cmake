# One statistics sample with the host's real readers.
add_executable(sysstats_bench ${CMAKE_CURRENT_LIST_DIR}/sysstats_bench.cpp)
target_include_directories(sysstats_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(sysstats_bench PRIVATE orvane_sysstats benchmark::benchmark)
