# The system helper's request round trip against a minimal peer (bench/helper.sh).
add_executable(helper_bench ${CMAKE_CURRENT_LIST_DIR}/helper_bench.cpp)
target_include_directories(helper_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(helper_bench PRIVATE orvane_helper benchmark::benchmark)
add_executable(helper_bench_peer ${CMAKE_CURRENT_LIST_DIR}/helper_peer.c)
# The reference is a plain program, whatever the build's sanitizers.
target_compile_options(helper_bench_peer PRIVATE -fno-sanitize=all)
target_link_options(helper_bench_peer PRIVATE -fno-sanitize=all)
