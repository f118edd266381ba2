# cmake -DSOURCE_DIR=<tree> -DVERSION=<x.y.z> -DBUILD_NUMBER=<n> -DOUT_DIR=<folder>
#       -P version_text.cmake
# Writes <folder>/board_version.h and <folder>/board_version.txt (see cmake/version.cmake),
# each only when its content changes.
cmake_minimum_required(VERSION 3.25)

set(suffix "-nogit")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  # The tree must be the top of its own checkout, not a folder inside another repository.
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(rc EQUAL 0 AND top STREQUAL source)
    # Tracked files only: untracked ones (a build folder, editor files) do not enter the build.
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET)
    if(rc EQUAL 0 AND changes STREQUAL "")
      set(suffix "")
    elseif(rc EQUAL 0)
      set(suffix "-dirty")
    endif()
  endif()
endif()
set(text "${VERSION}${suffix}")

function(write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

file(MAKE_DIRECTORY ${OUT_DIR})
write_if_changed(${OUT_DIR}/board_version.txt "${text}\n${BUILD_NUMBER}\n")
write_if_changed(${OUT_DIR}/board_version.h
"// Written by the build (cmake/version_text.cmake) from the project version.
#pragma once
#define BOARD_VERSION_TEXT \"${text}\"
#define BOARD_BUILD_NUMBER ${BUILD_NUMBER}
")
