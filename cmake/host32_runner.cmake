# How the 32-bit host test programs are run on this machine.
#
# Some x86-64 kernels execute 32-bit x86 programs, others do not (hardened kernels, some
# containers and virtual machines: execve gives "Exec format error"). The choice is made by
# running a small 32-bit probe program:
#   native    the probe runs: the test programs run directly, as on any 32-bit capable host;
#   emulated  the probe does not run natively (or BOARD_HOST32_FORCE_EMULATOR asks for it) and
#             runs under qemu-i386 (Debian's qemu-user): every 32-bit test program, test
#             discovery included, runs through it as CMAKE_CROSSCOMPILING_EMULATOR;
#   none      neither works: the 32-bit programs are built, their tests are reported as not run.

# board_host32_choose_runner(<probe> <force> <emulator> <runner-var> <reason-var>)
# <probe> is a linked 32-bit program, or empty when none could be built; <emulator> the
# qemu-i386 path or empty. Pure decision over what the probe does, so that it can be checked
# with a stand-in probe (tests/host32_runner).
function(board_host32_choose_runner probe force emulator runner_var reason_var)
  set(native_ok OFF)
  set(native_note "")
  if(probe STREQUAL "")
    set(runner none)
    set(reason "no 32-bit program can be built here (g++-multilib missing?)")
  else()
    execute_process(COMMAND ${probe} RESULT_VARIABLE native_rc OUTPUT_QUIET ERROR_QUIET
                    TIMEOUT 30)
    if(native_rc STREQUAL "0")
      set(native_ok ON)
    else()
      set(native_note "this host does not execute 32-bit programs: a 32-bit probe gave '${native_rc}'")
    endif()
    set(emulated_ok OFF)
    if(NOT emulator STREQUAL "")
      execute_process(COMMAND ${emulator} ${probe} RESULT_VARIABLE emu_rc OUTPUT_QUIET ERROR_QUIET
                      TIMEOUT 60)
      if(emu_rc STREQUAL "0")
        set(emulated_ok ON)
      endif()
    endif()
    if(force AND emulated_ok)
      set(runner emulated)
      set(reason "BOARD_HOST32_FORCE_EMULATOR is on")
    elseif(native_ok)
      set(runner native)
      if(force)
        set(reason "this host executes 32-bit programs; the forced emulator (${emulator}) does not run them")
      else()
        set(reason "this host executes 32-bit programs")
      endif()
    elseif(emulated_ok)
      set(runner emulated)
      set(reason "${native_note}")
    else()
      set(runner none)
      if(emulator STREQUAL "")
        set(reason "${native_note}, and qemu-i386 (package qemu-user) is not installed")
      else()
        set(reason "${native_note}, and ${emulator} does not run them either")
      endif()
    endif()
  endif()
  set(${runner_var} ${runner} PARENT_SCOPE)
  set(${reason_var} "${reason}" PARENT_SCOPE)
endfunction()

# board_host32_probe(<probe-var>): builds the probe with the C++ compiler at -m32 (so that the
# 32-bit C++ runtime is there too) into the build folder; empty when it does not link.
function(board_host32_probe probe_var)
  set(dir ${CMAKE_BINARY_DIR}/host32-probe)
  file(WRITE ${dir}/probe.cpp "#include <string>\nint main() { return std::string(\"ok\").size() == 2 ? 0 : 1; }\n")
  try_compile(built ${dir}/build SOURCES ${dir}/probe.cpp
              COMPILE_DEFINITIONS -m32 LINK_OPTIONS -m32
              COPY_FILE ${dir}/probe32 OUTPUT_VARIABLE out)
  if(built)
    set(${probe_var} ${dir}/probe32 PARENT_SCOPE)
  else()
    set(${probe_var} "" PARENT_SCOPE)
  endif()
endfunction()

# board_host32_runner(): the one decision of this build folder, made where the 32-bit programs
# are built: by the 64-bit build for the 32-bit sub-build it drives (cmake/subbuilds.cmake), or
# by a 32-bit build configured on its own (preset host32). Finds qemu-i386, builds and runs the
# probe, and sets in the caller's scope:
#   BOARD_HOST32_RUNNER         native, emulated or none
#   BOARD_HOST32_RUNNER_REASON  why, for the configure output and the skipped test's message
#   BOARD_HOST32_EMULATOR       the qemu-i386 path, or empty
# The probe runs once per build folder, and again when BOARD_HOST32_FORCE_EMULATOR or the
# emulator found changes.
function(board_host32_runner)
  option(BOARD_HOST32_FORCE_EMULATOR
         "run the 32-bit host suite through qemu-i386 even where this host runs 32-bit programs" OFF)
  find_program(BOARD_QEMU_I386 NAMES qemu-i386 qemu-i386-static)
  set(emulator "")
  if(BOARD_QEMU_I386)
    set(emulator ${BOARD_QEMU_I386})
  endif()
  set(key "${BOARD_HOST32_FORCE_EMULATOR}|${emulator}")
  if(NOT "${BOARD_HOST32_CHOICE_KEY}" STREQUAL "${key}")
    board_host32_probe(probe)
    board_host32_choose_runner("${probe}" ${BOARD_HOST32_FORCE_EMULATOR} "${emulator}"
                               runner reason)
    set(BOARD_HOST32_CHOICE ${runner} CACHE INTERNAL "how the 32-bit host suite runs")
    set(BOARD_HOST32_CHOICE_REASON "${reason}" CACHE INTERNAL "why")
    set(BOARD_HOST32_CHOICE_KEY "${key}" CACHE INTERNAL "what the choice was made for")
  endif()
  message(STATUS "32-bit host suite runner: ${BOARD_HOST32_CHOICE} (${BOARD_HOST32_CHOICE_REASON})")
  set(BOARD_HOST32_RUNNER ${BOARD_HOST32_CHOICE} PARENT_SCOPE)
  set(BOARD_HOST32_RUNNER_REASON "${BOARD_HOST32_CHOICE_REASON}" PARENT_SCOPE)
  set(BOARD_HOST32_EMULATOR "${emulator}" PARENT_SCOPE)
endfunction()
