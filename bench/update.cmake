add_executable(update_bench ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
target_link_libraries(update_bench PRIVATE orvane_update)
target_include_directories(update_bench PRIVATE ${CMAKE_SOURCE_DIR})
