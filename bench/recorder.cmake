if(TARGET orvane_recorder)
  add_executable(recorder_bench ${CMAKE_CURRENT_LIST_DIR}/recorder_bench.cpp)
  target_link_libraries(recorder_bench PRIVATE orvane_recorder orvane_recorder_testing benchmark::benchmark)
endif()
