# Sub-builds driven from the native host build, so that one configure and one build produce
# everything, and one ctest run tests everything.
include(ExternalProject)

# The same host code at 32 bits: the PCH library and board_pei at their native width. Its test
# programs run natively, through qemu-i386, or not at all (cmake/host32_runner.cmake); the
# configure output says which and why.
include(${CMAKE_SOURCE_DIR}/cmake/host32_runner.cmake)
board_host32_runner()
set(qemu_i386 "${BOARD_HOST32_EMULATOR}")
set(host32_reason "${BOARD_HOST32_RUNNER_REASON}")

# Arguments of a 32-bit sub-build run by <runner>.
function(board_host32_args runner out_var)
  set(args -DBOARD_HOST32=ON -DBOARD_WITH_SUBBUILDS=OFF -DBOARD_HOST32_RUNNER=${runner}
           -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
           -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
           -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
  if(runner STREQUAL "emulated")
    list(APPEND args -DCMAKE_CROSSCOMPILING_EMULATOR=${qemu_i386})
  else()
    list(APPEND args -DCMAKE_CROSSCOMPILING_EMULATOR=)
  endif()
  set(${out_var} ${args} PARENT_SCOPE)
endfunction()

board_host32_args(${BOARD_HOST32_RUNNER} host32_args)
ExternalProject_Add(host32
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/host32
  CMAKE_ARGS ${host32_args}
  # Two jobs, like the rest of the build: the machines this runs on have two cores.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
if(BOARD_HOST32_RUNNER STREQUAL "none")
  # Built (so that it still compiles at 32 bits), reported as not run, with the reason.
  add_test(NAME host32_suite
           COMMAND sh -c "echo '32-bit host suite not run: ${host32_reason}'; exit 77")
  set_tests_properties(host32_suite PROPERTIES SKIP_RETURN_CODE 77)
else()
  add_test(NAME host32_suite
           COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${CMAKE_BINARY_DIR}/host32 --output-on-failure -j2)
endif()
set_tests_properties(host32_suite PROPERTIES LABELS "host32" COST 900)

# Where the suite above runs natively, the emulated runner is still exercised on every machine:
# the PCH library and board_pei tests once more, built and discovered through qemu-i386 exactly
# as on a host that needs it.
if(BOARD_HOST32_RUNNER STREQUAL "native" AND NOT qemu_i386 STREQUAL "")
  board_host32_args(emulated host32_emulated_args)
  ExternalProject_Add(host32_emulated
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/host32-emulated
    CMAKE_ARGS ${host32_emulated_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2 --target pch_tests board_pei_tests
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  # Two at a time, as the native suite: each test case is a process of its own under
  # qemu-i386, whose start-up is most of its time.
  add_test(NAME host32_emulated_suite
           COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${CMAKE_BINARY_DIR}/host32-emulated
                   --output-on-failure -j2 -E "_NOT_BUILT$")
  # The longest tests start first (COST), so that the rest of the suite fills the other core.
  set_tests_properties(host32_emulated_suite PROPERTIES LABELS "host32" COST 1000)
endif()

include(${CMAKE_SOURCE_DIR}/cmake/images.cmake)
