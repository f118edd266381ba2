# The release version: the project version of the top-level CMakeLists.txt is its one source
# (the image project, firmware/CMakeLists.txt, is given it by the host build).
# It appears in the modules' FFS version sections (text and build number), in
# `fwimage --version` and `board-sim --version`, and in the package and release archive names.
#
# The version text is the project version, with a suffix when the bytes may not be those of a
# commit: "-dirty" when tracked files differ from the checked-out commit, "-nogit" when the
# source tree is not a git checkout (or git is missing), so that nobody takes such a build for
# the release. A clean checkout of a commit gives the bare version and the same bytes on every
# machine. The state is read at every build (cmake/version_text.cmake), not only at configure
# time, so an edit after configuring is noticed.
#
# The build number of the FFS version section (16 bits) is MAJOR * 10000 + MINOR * 100 + PATCH:
# 1.1.0 is 10100. Minor and patch stay below 100 and the major version below 7.
if(PROJECT_VERSION_MINOR GREATER 99 OR PROJECT_VERSION_PATCH GREATER 99
   OR PROJECT_VERSION_MAJOR GREATER 6)
  message(FATAL_ERROR "version ${PROJECT_VERSION} does not fit the 16-bit build number "
                      "MAJOR * 10000 + MINOR * 100 + PATCH")
endif()
math(EXPR BOARD_BUILD_NUMBER
     "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
set(BOARD_VERSION ${PROJECT_VERSION})

# board_version_target(<target name> <output folder>): a target, run at every build, that
# writes <folder>/board_version.h (BOARD_VERSION_TEXT, BOARD_BUILD_NUMBER) and
# <folder>/board_version.txt (the text, then the number, one per line). The files are rewritten
# only when their content changes, so nothing rebuilds while the state stays the same.
function(board_version_target name folder)
  add_custom_target(${name} ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${BOARD_SOURCE_ROOT} -DVERSION=${BOARD_VERSION}
            -DBUILD_NUMBER=${BOARD_BUILD_NUMBER} -DOUT_DIR=${folder}
            -P ${BOARD_SOURCE_ROOT}/cmake/version_text.cmake
    BYPRODUCTS ${folder}/board_version.h ${folder}/board_version.txt
    COMMENT "Version text"
    VERBATIM)
endfunction()
