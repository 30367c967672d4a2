# fenra_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library folder: include/ is public, src/ is private. Target name fenra_<NAME>.
function(fenra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(fenra_${name} STATIC ${ARG_SOURCES})
  add_library(fenra::${name} ALIAS fenra_${name})
  target_include_directories(fenra_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(fenra_${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_target_properties(fenra_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                 VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# fenra_tests(NAME SOURCES ... LIBS ...): one GoogleTest binary per library, registered with
# CTest, over the shared test support (fenra::testing: testing/include/fenra/testing/...). Test
# sources may read files beside them through FENRA_TEST_DATA_DIR.
function(fenra_tests name)
  if(NOT FENRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} fenra::testing GTest::gtest GTest::gmock
                                              GTest::gtest_main)
  # Shared test fixtures are spelled from the repository root
  # ("store/sqlite/tests/keys_test_rows.hpp"), the library's private headers from its src/.
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                   ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name}_tests PRIVATE
    FENRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
endfunction()
