# cmake -DBOARD_SOURCE_DIR=<tree> -DWORK=<scratch folder> -P runner_choice_test.cmake
# Runs board_host32_choose_runner over a table of stand-ins: a probe that runs, one that the
# kernel refuses (not a program it can execute, as a 32-bit ELF is on a 64-bit-only kernel),
# an emulator that runs it, one that fails, and none.
cmake_minimum_required(VERSION 3.25)
include(${BOARD_SOURCE_DIR}/cmake/host32_runner.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
function(stand_in name content)
  file(WRITE ${WORK}/${name}.in "${content}")
  file(COPY_FILE ${WORK}/${name}.in ${WORK}/${name})
  file(CHMOD ${WORK}/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
stand_in(runs "#!/bin/sh\nexit 0\n")
# Starts like an ELF file but is no program this kernel can load: execve fails, as it does for
# every 32-bit program on a 64-bit-only kernel.
string(ASCII 127 69 76 70 1 1 1 elf_junk)
stand_in(refused "${elf_junk}(\n")
stand_in(emulator_ok "#!/bin/sh\nexit 0\n")
stand_in(emulator_fails "#!/bin/sh\nexit 1\n")

set(failures 0)
# probe | force | emulator | expected runner | text the reason must contain
foreach(row
    "runs|OFF|emulator_ok|native|executes 32-bit programs"
    "runs|ON|emulator_ok|emulated|BOARD_HOST32_FORCE_EMULATOR"
    "runs|ON|emulator_fails|native|forced emulator"
    "refused|OFF|emulator_ok|emulated|does not execute 32-bit programs"
    "refused|ON|emulator_ok|emulated|BOARD_HOST32_FORCE_EMULATOR"
    "refused|OFF||none|qemu-user"
    "refused|OFF|emulator_fails|none|does not run them either"
    "|OFF|emulator_ok|none|no 32-bit program can be built")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 probe)
  list(GET fields 1 force)
  list(GET fields 2 emulator)
  list(GET fields 3 expected)
  list(GET fields 4 expected_text)
  if(NOT probe STREQUAL "")
    set(probe ${WORK}/${probe})
  endif()
  if(NOT emulator STREQUAL "")
    set(emulator ${WORK}/${emulator})
  endif()
  board_host32_choose_runner("${probe}" ${force} "${emulator}" runner reason)
  string(FIND "${reason}" "${expected_text}" at)
  if(NOT runner STREQUAL expected OR at EQUAL -1)
    message(SEND_ERROR "[${row}]: got '${runner}' (${reason})")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "[${row}]: ${runner} (${reason})")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) chose the wrong runner")
endif()
