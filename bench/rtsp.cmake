# One RTSP client pulling a 20 Mbit/s stream from the GStreamer test camera on loopback.
add_executable(rtsp_client_bench ${CMAKE_CURRENT_LIST_DIR}/rtsp_client_bench.cpp)
target_link_libraries(rtsp_client_bench PRIVATE orvane_rtsp orvane_testing benchmark::benchmark)
target_compile_definitions(rtsp_client_bench PRIVATE ORVANE_TEST_CAMERA="$<TARGET_FILE:orvane-test-camera>")
add_dependencies(rtsp_client_bench orvane-test-camera)
