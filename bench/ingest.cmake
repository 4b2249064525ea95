# N camera streams recorded by the ingest manager against ffmpeg recording the
# same streams, all served by one shared stream of the GStreamer test camera.
if(TARGET orvane_ingest)
  add_executable(ingest_bench ${CMAKE_CURRENT_LIST_DIR}/ingest_bench.cpp)
  target_link_libraries(ingest_bench PRIVATE orvane_ingest orvane_testing benchmark::benchmark)
  target_compile_definitions(ingest_bench PRIVATE ORVANE_TEST_CAMERA="$<TARGET_FILE:orvane-test-camera>")
  add_dependencies(ingest_bench orvane-test-camera)
endif()
