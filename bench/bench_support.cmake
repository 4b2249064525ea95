# Helpers shared by several benchmarks, never by tests or the program.
add_library(orvane_bench_load STATIC ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_include_directories(orvane_bench_load PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(orvane_bench_load PUBLIC benchmark::benchmark)
add_library(orvane_bench_archive STATIC ${CMAKE_CURRENT_LIST_DIR}/archive_bench.cpp)
target_include_directories(orvane_bench_archive PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(orvane_bench_archive PUBLIC orvane_store fmt::fmt)
