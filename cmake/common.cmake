# What the two projects of this tree share, included right after their project(): the host
# project (the top-level CMakeLists.txt, at 64 or 32 bits) and the freestanding image project
# (firmware/CMakeLists.txt). Sets BOARD_SOURCE_ROOT, the root of the tree, for both.
get_filename_component(BOARD_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Builds that do not depend on where the tree lies: file names in debug information and in
# __FILE__ are written relative to the source root (and the build folder's own files under
# "build/"), and the compilation folder of the debug information is "." (the source root, for
# a debugger told where the sources are). Two checkouts of one commit in different folders then
# compile to the same bytes (scripts/check-reproducible.sh). GCC takes the last matching map
# and clang the longest, so the build folder's map, given last, wins in both when it lies inside
# the source tree. A compiler launcher may hand the compiler paths relative to the build folder
# (ccache with a base_dir does): the source root as seen from there is mapped too.
file(RELATIVE_PATH BOARD_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${BOARD_SOURCE_ROOT})
string(REGEX REPLACE "/+$" "" BOARD_SOURCE_FROM_BUILD "${BOARD_SOURCE_FROM_BUILD}")
set(BOARD_REPRODUCIBLE_COMPILE_OPTIONS -ffile-prefix-map=${BOARD_SOURCE_ROOT}/=)
if(BOARD_SOURCE_FROM_BUILD MATCHES "^\\.\\.")
  list(APPEND BOARD_REPRODUCIBLE_COMPILE_OPTIONS -ffile-prefix-map=${BOARD_SOURCE_FROM_BUILD}/=)
endif()
list(APPEND BOARD_REPRODUCIBLE_COMPILE_OPTIONS -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND BOARD_REPRODUCIBLE_COMPILE_OPTIONS -fdebug-compilation-dir=.)
endif()

# Warnings for our own targets (not for GoogleTest).
function(board_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The release version and the version text (cmake/version.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
