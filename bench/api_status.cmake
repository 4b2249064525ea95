# GET /api/v1/status under load, for bench/api_status.sh.
add_executable(api_status_server ${CMAKE_CURRENT_LIST_DIR}/api_status_server.cpp)
target_link_libraries(api_status_server PRIVATE orvane_api)
