# The RTSP server over TLS: its own library, so the program's RTSPS server links
# only what it uses. Its tests are CTest's "rtsp.*" cases beside the client's.
add_library(orvane_rtsp_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_proto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_stream.cpp)
target_include_directories(orvane_rtsp_server PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(orvane_rtsp_server PUBLIC orvane_rtsp orvane_base orvane_asio OpenSSL::SSL)

add_library(orvane_rtsp_server_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/server_testing.cpp)
target_link_libraries(orvane_rtsp_server_testing PUBLIC orvane_rtsp_server orvane_testing OpenSSL::SSL)

add_executable(rtsp_server_test
  ${CMAKE_CURRENT_LIST_DIR}/server_proto_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp)
target_link_libraries(rtsp_server_test PRIVATE orvane_rtsp_server orvane_rtsp_server_testing orvane_testing GTest::gmock
                                              GTest::gtest_main)
gtest_discover_tests(rtsp_server_test TEST_PREFIX "rtsp." DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
