add_executable(auth_bench ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cpp)
target_link_libraries(auth_bench PRIVATE orvane_auth benchmark::benchmark)
add_executable(tlsutil_bench ${CMAKE_CURRENT_LIST_DIR}/tlsutil_bench.cpp)
target_link_libraries(tlsutil_bench PRIVATE orvane_tlsutil benchmark::benchmark)
