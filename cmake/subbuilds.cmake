# Sub-builds driven from the native host build, so that one configure and one build produce
# everything, and one ctest run tests everything.
include(ExternalProject)

# The same host code at 32 bits: the PCH library and board_pei at their native width.
ExternalProject_Add(host32
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/host32
  CMAKE_ARGS -DBOARD_HOST32=ON -DBOARD_WITH_SUBBUILDS=OFF
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
             -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
add_test(NAME host32_suite
         COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${CMAKE_BINARY_DIR}/host32 --output-on-failure)
set_tests_properties(host32_suite PROPERTIES LABELS "host32")

if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/images.cmake)
  include(${CMAKE_SOURCE_DIR}/cmake/images.cmake)
endif()
