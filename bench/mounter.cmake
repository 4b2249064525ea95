# The drive mounter's 15-second check over a fixture of 4x4 partitions.
add_executable(mounter_bench ${CMAKE_CURRENT_LIST_DIR}/mounter_bench.cpp)
target_include_directories(mounter_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(mounter_bench PRIVATE orvane_nvr benchmark::benchmark fmt::fmt)
