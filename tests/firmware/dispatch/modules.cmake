# The test modules of the firmware dispatch tests, built by the image build with the images'
# own toolchain and flags (tests/firmware_images/CMakeLists.txt), and their FFS files
# (fwimage make-ffs with test_modules.txt). Everything stays in this build directory:
# <image-build>/tests/dispatch/<module>.efi and <module>.ffs.
set(BOARD_DISPATCH_DIR ${CMAKE_CURRENT_LIST_DIR})
set(BOARD_DISPATCH_OUT ${CMAKE_CURRENT_BINARY_DIR}/dispatch)
set(BOARD_DISPATCH_REPORT ${BOARD_DISPATCH_DIR}/debug_console.cpp
                          ${BOARD_DISPATCH_DIR}/../app/test_report.cpp)

# dispatch_module(<name> ARCH x64|ia32 ENTRY <symbol> SOURCES <files...>
#                 [VARIANTS <suffix>:<DEFINE>[,<DEFINE>...]...])
# The module <name> and each of its variants <name>_<suffix>: the same sources built with the
# given definitions (a scenario's behaviour chosen at build time). Each gets its FFS file.
function(dispatch_module name)
  cmake_parse_arguments(M "" "ARCH;ENTRY" "SOURCES;VARIANTS" ${ARGN})
  dispatch_module_image(${name} "")
  foreach(variant ${M_VARIANTS})
    string(REPLACE ":" ";" parts ${variant})
    list(GET parts 0 suffix)
    list(GET parts 1 definitions)
    string(REPLACE "," ";" definitions ${definitions})
    dispatch_module_image(${name}_${suffix} "${definitions}")
  endforeach()
endfunction()

# One image of dispatch_module (its ARCH, ENTRY and SOURCES) with its FFS file.
macro(dispatch_module_image target definitions)
  board_firmware_image(${target} ARCH ${M_ARCH} ENTRY ${M_ENTRY} OUTPUT_DIR ${BOARD_DISPATCH_OUT}
                       SOURCES ${M_SOURCES} ${BOARD_DISPATCH_REPORT})
  if(NOT "${definitions}" STREQUAL "")
    target_compile_definitions(${target} PRIVATE ${definitions})
  endif()
  add_custom_command(
    OUTPUT ${BOARD_DISPATCH_OUT}/${target}.ffs
    COMMAND ${BOARD_FWIMAGE} make-ffs --description ${BOARD_DISPATCH_DIR}/test_modules.txt
            --module ${target} --image ${BOARD_DISPATCH_OUT}/${target}.efi
            --out ${BOARD_DISPATCH_OUT}/${target}.ffs
    DEPENDS ${target} ${BOARD_DISPATCH_DIR}/test_modules.txt ${BOARD_FWIMAGE}
    COMMENT "FFS file of the test module ${target}"
    VERBATIM)
  add_custom_target(${target}_ffs ALL DEPENDS ${BOARD_DISPATCH_OUT}/${target}.ffs)
endmacro()

set(app ${BOARD_DISPATCH_DIR}/../app)

# The scenarios' variants (run_dispatch_test.sh names the modules each scenario takes):
#  one_boot           "all three modules in one boot" (64-bit firmware whose PEI is 32-bit): the
#                     flash volume's announcer and the DXE doubles driver go on into DXE and end
#                     the first boot with a power-off;
#  from_store,        "agreement with the simulator": as one boot, but the variables are those
#  given_store        of the store the machine starts with (written by board-sim
#                     --export-inputs): the PEI double answers with the store's Setup, read
#                     from the flash, and the DXE doubles driver neither stores nor checks them;
#  s5_refused         "S5 registration refused" (64-bit firmware with SMM, one boot): the SMM
#                     doubles refuse board_smm's S5 registration and probe its handlers' pages;
#                     the DXE doubles driver checks what that leaves.

# PEI (32-bit): scenario "in place from flash, before memory" and scenario "after memory".
dispatch_module(pei_flash_volume_first ARCH ia32 ENTRY PeiFlashVolumeFirstEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_flash_volume_first.cpp
                VARIANTS one_boot:DISPATCH_ONE_BOOT)
dispatch_module(pei_setup_double ARCH ia32 ENTRY PeiSetupDoubleEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_setup_double.cpp
                VARIANTS from_store:DISPATCH_SETUP_FROM_STORE)
dispatch_module(pei_hook_check ARCH ia32 ENTRY PeiHookCheckEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_hook_check.cpp)
dispatch_module(pei_bad_checksum_marker ARCH ia32 ENTRY PeiBadChecksumMarkerEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_bad_checksum_marker.cpp)
dispatch_module(pei_variable_recorder ARCH ia32 ENTRY PeiVariableRecorderEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_variable_recorder.cpp)
# 32-bit DXE: stores the Setup that the next boot's PEI phase reads.
dispatch_module(dxe_setup_store ARCH ia32 ENTRY DxeSetupStoreEntry
                SOURCES ${BOARD_DISPATCH_DIR}/dxe_setup_store.cpp)

# DXE and SMM (64-bit).
dispatch_module(dxe_board_doubles ARCH x64 ENTRY DxeBoardDoublesEntry
                SOURCES ${BOARD_DISPATCH_DIR}/dxe_board_doubles.cpp ${app}/board_dxe_checks.cpp
                        ${app}/board_variables.cpp ${app}/image_loading.cpp
                        ${app}/protocol_substitution.cpp ${app}/recording_doubles.cpp
                VARIANTS one_boot:DISPATCH_ONE_BOOT
                         given_store:DISPATCH_ONE_BOOT,DISPATCH_GIVEN_STORE
                         s5_refused:DISPATCH_S5_REFUSED)
dispatch_module(dxe_after_board_dxe ARCH x64 ENTRY DxeAfterBoardDxeEntry
                SOURCES ${BOARD_DISPATCH_DIR}/dxe_after_board_dxe.cpp)
dispatch_module(smm_dispatch_doubles ARCH x64 ENTRY SmmDispatchDoublesEntry
                SOURCES ${BOARD_DISPATCH_DIR}/smm_dispatch_doubles.cpp
                VARIANTS s5_refused:DISPATCH_S5_REFUSED)
