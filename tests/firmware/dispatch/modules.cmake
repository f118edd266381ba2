# The test modules of the firmware dispatch tests, built by the image build with the images'
# own toolchain and flags (tests/test_images.cmake), and their FFS files
# (fwimage make-ffs with test_modules.txt). Everything stays in this build directory:
# <image-build>/firmware/dispatch/<module>.efi and <module>.ffs.
set(BOARD_DISPATCH_DIR ${CMAKE_CURRENT_LIST_DIR})
set(BOARD_DISPATCH_OUT ${CMAKE_CURRENT_BINARY_DIR}/dispatch)
set(BOARD_DISPATCH_REPORT ${BOARD_DISPATCH_DIR}/debug_console.cpp
                          ${BOARD_DISPATCH_DIR}/../app/test_report.cpp)

# dispatch_module(<name> ARCH x64|ia32 ENTRY <symbol> SOURCES <files...>)
function(dispatch_module name)
  cmake_parse_arguments(M "" "ARCH;ENTRY" "SOURCES" ${ARGN})
  board_firmware_image(${name} ARCH ${M_ARCH} ENTRY ${M_ENTRY} OUTPUT_DIR ${BOARD_DISPATCH_OUT}
                       SOURCES ${M_SOURCES} ${BOARD_DISPATCH_REPORT})
  set(image ${BOARD_DISPATCH_OUT}/${name}.efi)
  set(ffs ${BOARD_DISPATCH_OUT}/${name}.ffs)
  add_custom_command(
    OUTPUT ${ffs}
    COMMAND ${BOARD_FWIMAGE} make-ffs --description ${BOARD_DISPATCH_DIR}/test_modules.txt
            --module ${name} --image ${image} --out ${ffs}
    DEPENDS ${name} ${BOARD_DISPATCH_DIR}/test_modules.txt ${BOARD_FWIMAGE}
    COMMENT "FFS file of the test module ${name}"
    VERBATIM)
  add_custom_target(${name}_ffs ALL DEPENDS ${ffs})
endfunction()

set(app ${BOARD_DISPATCH_DIR}/../app)

# PEI (32-bit): scenario "in place from flash, before memory" and scenario "after memory".
dispatch_module(pei_flash_volume_first ARCH ia32 ENTRY PeiFlashVolumeFirstEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_flash_volume_first.cpp)
dispatch_module(pei_setup_double ARCH ia32 ENTRY PeiSetupDoubleEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_setup_double.cpp)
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
                        ${app}/protocol_substitution.cpp ${app}/recording_doubles.cpp)
dispatch_module(dxe_after_board_dxe ARCH x64 ENTRY DxeAfterBoardDxeEntry
                SOURCES ${BOARD_DISPATCH_DIR}/dxe_after_board_dxe.cpp)
dispatch_module(smm_dispatch_doubles ARCH x64 ENTRY SmmDispatchDoublesEntry
                SOURCES ${BOARD_DISPATCH_DIR}/smm_dispatch_doubles.cpp)

# Scenario "all three modules in one boot" (64-bit firmware whose PEI is 32-bit): the flash
# volume's announcer and the DXE doubles driver of the scenarios above, built to go on into DXE
# and to end the first boot with a power-off.
dispatch_module(pei_flash_volume_first_one_boot ARCH ia32 ENTRY PeiFlashVolumeFirstEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_flash_volume_first.cpp)
target_compile_definitions(pei_flash_volume_first_one_boot PRIVATE DISPATCH_ONE_BOOT)
dispatch_module(dxe_board_doubles_one_boot ARCH x64 ENTRY DxeBoardDoublesEntry
                SOURCES ${BOARD_DISPATCH_DIR}/dxe_board_doubles.cpp ${app}/board_dxe_checks.cpp
                        ${app}/board_variables.cpp ${app}/image_loading.cpp
                        ${app}/protocol_substitution.cpp ${app}/recording_doubles.cpp)
target_compile_definitions(dxe_board_doubles_one_boot PRIVATE DISPATCH_ONE_BOOT)

# Scenario "agreement with the simulator": as "all three modules in one boot", but the variables
# are those of the store the machine starts with (written by board-sim --export-inputs): the
# PEI double answers with the store's Setup, read from the flash, and the DXE doubles driver
# neither stores nor checks the variables.
dispatch_module(pei_setup_double_from_store ARCH ia32 ENTRY PeiSetupDoubleEntry
                SOURCES ${BOARD_DISPATCH_DIR}/pei_setup_double.cpp)
target_compile_definitions(pei_setup_double_from_store PRIVATE DISPATCH_SETUP_FROM_STORE)
dispatch_module(dxe_board_doubles_given_store ARCH x64 ENTRY DxeBoardDoublesEntry
                SOURCES ${BOARD_DISPATCH_DIR}/dxe_board_doubles.cpp ${app}/board_dxe_checks.cpp
                        ${app}/board_variables.cpp ${app}/image_loading.cpp
                        ${app}/protocol_substitution.cpp ${app}/recording_doubles.cpp)
target_compile_definitions(dxe_board_doubles_given_store PRIVATE DISPATCH_ONE_BOOT
                           DISPATCH_GIVEN_STORE)
# Scenario "S5 registration refused" (64-bit firmware with SMM, one boot): the SMM doubles
# refuse board_smm's S5 registration and probe its handlers' pages; the DXE doubles driver
# checks what that leaves.
dispatch_module(smm_dispatch_doubles_s5_refused ARCH x64 ENTRY SmmDispatchDoublesEntry
                SOURCES ${BOARD_DISPATCH_DIR}/smm_dispatch_doubles.cpp)
target_compile_definitions(smm_dispatch_doubles_s5_refused PRIVATE DISPATCH_S5_REFUSED)
dispatch_module(dxe_board_doubles_s5_refused ARCH x64 ENTRY DxeBoardDoublesEntry
                SOURCES ${BOARD_DISPATCH_DIR}/dxe_board_doubles.cpp ${app}/board_dxe_checks.cpp
                        ${app}/board_variables.cpp ${app}/image_loading.cpp
                        ${app}/protocol_substitution.cpp ${app}/recording_doubles.cpp)
target_compile_definitions(dxe_board_doubles_s5_refused PRIVATE DISPATCH_S5_REFUSED)
