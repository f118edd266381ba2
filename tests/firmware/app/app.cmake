# The firmware test application, built by the image build with the images' own toolchain and
# flags: an EFI application (subsystem 10) that the UEFI shell runs inside QEMU's virtual
# machine firmware to load and check board_dxe.efi and board_smm.efi. It stays in this build
# directory; the shipped images folder holds only the images. Included by
# tests/firmware_images/CMakeLists.txt.
set(BOARD_UEFI_TEST_APP_DIR ${CMAKE_CURRENT_LIST_DIR})
board_firmware_image(board_uefi_test ARCH x64 ENTRY BoardUefiTestMain
                     OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}
                     SOURCES ${BOARD_UEFI_TEST_APP_DIR}/board_uefi_test.cpp
                             ${BOARD_UEFI_TEST_APP_DIR}/board_dxe_checks.cpp
                             ${BOARD_UEFI_TEST_APP_DIR}/board_variables.cpp
                             ${BOARD_UEFI_TEST_APP_DIR}/image_loading.cpp
                             ${BOARD_UEFI_TEST_APP_DIR}/protocol_substitution.cpp
                             ${BOARD_UEFI_TEST_APP_DIR}/recording_doubles.cpp
                             ${BOARD_UEFI_TEST_APP_DIR}/test_report.cpp
                     LINK_OPTIONS /subsystem:efi_application)
