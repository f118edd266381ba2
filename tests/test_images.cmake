# The images the tests build, none of them shipped. They need the freestanding toolchain, the
# flags and the functions of the image build, so firmware/CMakeLists.txt includes this file at
# its end; their outputs stay in the image build directory (<image-build>/firmware), where the
# tests look for them.

# Fixture images for the converter and loader tests (tests/images), built with the same flags
# as the shipped ones; the IA32 fixture also carries a CodeView debug directory entry so that
# the converter's handling of the debug directory is exercised.
set(fixture_source ${CMAKE_SOURCE_DIR}/tests/images/fixtures/fixture_module.cpp)
board_firmware_image(fixture_x64 ARCH x64 ENTRY FixtureEntryPoint
                     OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR} SOURCES ${fixture_source})
board_firmware_image(fixture_ia32 ARCH ia32 ENTRY FixtureEntryPoint
                     OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR} SOURCES ${fixture_source}
                     LINK_OPTIONS /debug /pdb:${CMAKE_CURRENT_BINARY_DIR}/fixture_ia32.pdb
                                  /pdbaltpath:fixture_ia32.pdb)
board_te_image(fixture_ia32 ${CMAKE_CURRENT_BINARY_DIR}/fixture_ia32.te)

# The firmware test application (tests/firmware/app).
include(${CMAKE_SOURCE_DIR}/tests/firmware/app/app.cmake)

# The test modules of the firmware dispatch tests (tests/firmware/dispatch).
include(${CMAKE_SOURCE_DIR}/tests/firmware/dispatch/modules.cmake)
include(${CMAKE_SOURCE_DIR}/standins/standins.cmake)
