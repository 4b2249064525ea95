# Baichuan cameras against the same file over RTSP, recorded by ingest; and
# the Baichuan reader with its packetiser alone.
if(TARGET orvane_nvr)
  add_executable(baichuan_bench ${CMAKE_CURRENT_LIST_DIR}/baichuan_bench.cpp)
  target_link_libraries(baichuan_bench PRIVATE orvane_nvr orvane_ingest orvane_control orvane_testing benchmark::benchmark)
  target_compile_definitions(baichuan_bench PRIVATE ORVANE_TEST_CAMERA="$<TARGET_FILE:orvane-test-camera>"
                                                    ORVANE_FAKE_CAMERA="$<TARGET_FILE:orvane-fake-camera>")
  add_dependencies(baichuan_bench orvane-test-camera orvane-fake-camera)
endif()
