# N camera streams recorded by the ingest manager against ffmpeg recording the
# same streams, all served by one shared GStreamer stream.
if(TARGET orvane_ingest)
  pkg_check_modules(INGEST_BENCH_GST REQUIRED IMPORTED_TARGET gstreamer-rtsp-server-1.0 gstreamer-1.0)
  add_executable(ingest_bench_camera ${CMAKE_CURRENT_LIST_DIR}/ingest_camera.c)
  target_link_libraries(ingest_bench_camera PRIVATE PkgConfig::INGEST_BENCH_GST)
  add_executable(ingest_bench ${CMAKE_CURRENT_LIST_DIR}/ingest_bench.cpp ${CMAKE_SOURCE_DIR}/internal/net/test_process.cpp)
  target_link_libraries(ingest_bench PRIVATE orvane_ingest benchmark::benchmark)
  target_compile_definitions(ingest_bench PRIVATE ORVANE_INGEST_CAMERA="$<TARGET_FILE:ingest_bench_camera>")
  add_dependencies(ingest_bench ingest_bench_camera)
endif()
