# Camera to RTSPS viewer latency through the running program (bench/live_latency.sh).
add_executable(live_latency ${CMAKE_CURRENT_LIST_DIR}/live_latency.cpp)
target_link_libraries(live_latency PRIVATE orvane_rtsp)
