# Command of a module's FFS file (board_module_ffs in CMakeLists.txt):
#
#   cmake -DFWIMAGE=<fwimage> -DDESCRIPTION=<module_files.txt> -DMODULE=<name> -DIMAGE=<image>
#         -DOUT=<file.ffs> -DVERSION_FILE=<board_version.txt> -P module_ffs.cmake
#
# Runs `fwimage make-ffs` with the release version (text and build number) read from the
# version file that the build writes (cmake/version_text.cmake), so that the FFS version
# section carries the project version.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${VERSION_FILE} version LIMIT_COUNT 2)
list(LENGTH version n)
if(NOT n EQUAL 2)
  message(FATAL_ERROR "${VERSION_FILE}: expected the version text and the build number")
endif()
list(GET version 0 text)
list(GET version 1 build)
execute_process(COMMAND ${FWIMAGE} make-ffs --description ${DESCRIPTION} --module ${MODULE}
                        --image ${IMAGE} --out ${OUT} --version ${text} --build ${build}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fwimage make-ffs failed for ${MODULE}")
endif()
