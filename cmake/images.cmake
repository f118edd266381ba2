# The shipped firmware images, built by the freestanding image project of firmware/ (its own
# project, with its own toolchain), driven from the host build so that one build produces the
# host tests and the images. The image build runs five host programs of tools/ (the PE-to-TE
# converter, the DOS program remover, the CodeView record writer, the size report and the flash
# image tool), so it comes after them.
#
#   <build>/images/        board_dxe.efi, board_smm.efi, board_pei.te, size-report.txt,
#                          board_dxe.ffs, board_smm.ffs, board_pei.ffs, the symbol files
#   <build>/image-build/   the image project: the link maps and the PE32 form of board_pei;
#                          tests/ holds the images the tests build (fixtures, the UEFI test
#                          application, the dispatch test modules), standins/ the stand-ins
# tests/images reads both folders.
set(BOARD_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)
set(BOARD_IMAGE_BUILD_DIR ${CMAKE_BINARY_DIR}/image-build)
# A build folder made before the image build was a project of its own holds there a
# configuration of the whole tree, which CMake would refuse to reuse for firmware/: start that
# folder (and the sub-build's record of having configured it) afresh.
if(EXISTS ${BOARD_IMAGE_BUILD_DIR}/CMakeCache.txt)
  file(STRINGS ${BOARD_IMAGE_BUILD_DIR}/CMakeCache.txt image_build_home
       REGEX "^CMAKE_HOME_DIRECTORY:INTERNAL=" LIMIT_COUNT 1)
  if(NOT image_build_home STREQUAL "CMAKE_HOME_DIRECTORY:INTERNAL=${CMAKE_SOURCE_DIR}/firmware")
    file(REMOVE_RECURSE ${BOARD_IMAGE_BUILD_DIR} ${CMAKE_BINARY_DIR}/firmware_images-prefix)
  endif()
endif()

ExternalProject_Add(firmware_images
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/firmware
  BINARY_DIR ${BOARD_IMAGE_BUILD_DIR}
  CMAKE_ARGS -DBOARD_RELEASE_VERSION=${PROJECT_VERSION}
             -DBOARD_PE2TE=$<TARGET_FILE:pe2te>
             -DBOARD_IMAGE_SIZE_REPORT=$<TARGET_FILE:image_size_report>
             -DBOARD_PE_DROP_DOS_PROGRAM=$<TARGET_FILE:pe_drop_dos_program>
             -DBOARD_FWIMAGE=$<TARGET_FILE:fwimage>
             -DBOARD_DEBUG_RECORD=$<TARGET_FILE:debug_record>
             -DBOARD_IMAGE_OUTPUT_DIR=${BOARD_IMAGE_DIR}
  # The shipped images only (scripts/run.sh builds this target): a dozen small files; two jobs
  # keep it light on shared machines.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2 --target shipped_images
  INSTALL_COMMAND ""
  DEPENDS pe2te image_size_report pe_drop_dos_program fwimage debug_record
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

# The rest of the image build: the images the tests build with the same toolchain (fixtures,
# the UEFI test application, the dispatch test modules and their FFS files), for the full build.
add_custom_target(firmware_test_images ALL
  COMMAND ${CMAKE_COMMAND} --build ${BOARD_IMAGE_BUILD_DIR} --parallel 2
  DEPENDS firmware_images
  USES_TERMINAL
  VERBATIM)

# Host programs that read the images at run time and are built for them.
add_dependencies(boot_instruction_counts firmware_images)
