# The HTTPS API server for bench/api_https.sh (wrk against it and nginx) and
# bench/api_status.sh (GET /api/v1/status under load).
add_executable(api_bench_server ${CMAKE_CURRENT_LIST_DIR}/api_bench_server.cpp)
target_link_libraries(api_bench_server PRIVATE orvane_api)
target_include_directories(api_bench_server PRIVATE ${CMAKE_SOURCE_DIR})
