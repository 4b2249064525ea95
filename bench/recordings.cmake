# Recordings through the HTTPS API: the HLS playlist among 2,000,000 rows and
# a 1 GiB export next to cat.
add_executable(recordings_bench ${CMAKE_CURRENT_LIST_DIR}/recordings_bench.cpp)
target_link_libraries(recordings_bench PRIVATE orvane_api orvane_tlsutil SQLite::SQLite3 OpenSSL::SSL
                                               benchmark::benchmark)
