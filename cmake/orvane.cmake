# orvane_component(NAME SOURCES ... DEPS ... TESTS ... TEST_DEPS ...)
# One folder is one static library orvane_<name> and one test binary <name>_test whose
# cases CTest lists as "<name>.<Suite>.<Case>". Every test binary links orvane_testing
# (internal/testing); a component's own test helpers are a library
# orvane_<name>_testing of *_testing.{hpp,cpp} files, named in TEST_DEPS.
function(orvane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(orvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(orvane_${name} PUBLIC ${ARG_DEPS})
  if(ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    target_link_libraries(${name}_test PRIVATE orvane_${name} ${ARG_TEST_DEPS} orvane_testing GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
