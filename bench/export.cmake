# Recordings for bench/export_https.sh (the export through the running
# program against nginx serving the same files).
add_executable(export_fixture ${CMAKE_CURRENT_LIST_DIR}/export_fixture.cpp)
target_link_libraries(export_fixture PRIVATE orvane_segment orvane_mp4 fmt::fmt)
target_include_directories(export_fixture PRIVATE ${CMAKE_SOURCE_DIR})
