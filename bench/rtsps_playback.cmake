add_executable(rtsps_playback_bench ${CMAKE_CURRENT_LIST_DIR}/rtsps_playback_bench.cpp)
target_link_libraries(rtsps_playback_bench PRIVATE orvane_bench_load orvane_rtsps orvane_rtsp_server_testing orvane_tlsutil orvane_mp4_testing
                      benchmark::benchmark)
