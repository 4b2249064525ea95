# The HTTPS API server for bench/api_https.sh (wrk against it and nginx).
add_executable(api_bench_server ${CMAKE_CURRENT_LIST_DIR}/api_bench_server.cpp)
target_link_libraries(api_bench_server PRIVATE orvane_api)
