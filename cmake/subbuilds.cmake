# Sub-builds driven from the native host build, so that one configure and one build produce
# everything, and one ctest run tests everything.
include(ExternalProject)

# The same host project at 32 bits (BOARD_HOST32): the PCH library and board_pei at their
# native width. One configuration, whose test programs run natively, through qemu-i386 (as
# CMAKE_CROSSCOMPILING_EMULATOR, test discovery included), or not at all
# (cmake/host32_runner.cmake); the configure output says which and why. The choice is made here,
# once, and handed down.
include(${CMAKE_SOURCE_DIR}/cmake/host32_runner.cmake)
board_host32_runner()
ExternalProject_Add(host32
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/host32
  CMAKE_ARGS -DBOARD_HOST32=ON -DBOARD_WITH_SUBBUILDS=OFF
             -DBOARD_HOST32_RUNNER=${BOARD_HOST32_RUNNER}
             -DBOARD_HOST32_EMULATOR=${BOARD_HOST32_EMULATOR}
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
             -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  # Two jobs, like the rest of the build: the machines this runs on have two cores.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
if(BOARD_HOST32_RUNNER STREQUAL "none")
  # Built (so that it still compiles at 32 bits), reported as not run, with the reason.
  add_test(NAME host32_suite
           COMMAND sh -c "echo '32-bit host suite not run: ${BOARD_HOST32_RUNNER_REASON}'; exit 77")
  set_tests_properties(host32_suite PROPERTIES SKIP_RETURN_CODE 77)
else()
  # Two at a time: under qemu-i386 each test case is a process of its own, whose start-up is
  # most of its time.
  add_test(NAME host32_suite
           COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${CMAKE_BINARY_DIR}/host32 --output-on-failure -j2)
endif()
# The longest tests start first (COST), so that the rest of the suite fills the other core.
set_tests_properties(host32_suite PROPERTIES LABELS "host32" COST 1000)

# Where the suite above runs natively, the emulator it would run under elsewhere is still
# exercised: the same 32-bit programs of the PCH library and board_pei, run once more, whole,
# through qemu-i386.
if(BOARD_HOST32_RUNNER STREQUAL "native" AND NOT BOARD_HOST32_EMULATOR STREQUAL "")
  set(programs ${CMAKE_BINARY_DIR}/host32/tests/pch/pch_tests
               ${CMAKE_BINARY_DIR}/host32/tests/pei/board_pei_tests)
  add_test(NAME host32_emulated_suite
           COMMAND sh -c "for p in \"$@\"; do \"${BOARD_HOST32_EMULATOR}\" \"$p\" --gtest_brief=1 || exit 1; done"
                   host32_emulated_suite ${programs})
  set_tests_properties(host32_emulated_suite PROPERTIES LABELS "host32" COST 900)
endif()

include(${CMAKE_SOURCE_DIR}/cmake/images.cmake)
