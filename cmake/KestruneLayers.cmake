# Each layer is one static library holding every source file below its folder;
# the tests beside the code (*_test.cpp) form one test program per layer. New
# files are picked up without editing the build.

function(kestrune_layer target dir)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_fuzz\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/testdata/")
  list(FILTER srcs EXCLUDE REGEX "/testsupport/")
  foreach(ex ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${dir}/${ex})
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/layer_stub_${target}.cpp)
    file(WRITE ${stub} "// layer ${target} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Test support code (folders named testsupport) is linked into the test
# programs only.
function(kestrune_layer_tests target dir lib)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER support INCLUDE REGEX "/testsupport/[^/]*\\.cpp$")
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests} ${support})
  target_link_libraries(${target} PRIVATE ${lib} kestrune_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KESTRUNE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
