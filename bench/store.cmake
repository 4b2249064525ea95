add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE orvane_bench_archive orvane_store benchmark::benchmark_main)
