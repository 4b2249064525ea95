# The status handler alone, in process.
add_executable(api_status_bench ${CMAKE_CURRENT_LIST_DIR}/api_status_bench.cpp)
target_include_directories(api_status_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(api_status_bench PRIVATE orvane_api benchmark::benchmark_main)
