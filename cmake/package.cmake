# What the Debian package and the release archive hold (scripts/release.sh makes both):
#
#   /usr/bin/fwimage, /usr/bin/board-sim
#   /usr/share/board-firmware/           the three images, their FFS files and symbol files, the
#                                        size report, the module description, and source/: the
#                                        modules' sources that the symbol files name
#   /usr/share/gdb/python/gdb/command/board_modules.py
#                                        the gdb extension: gdb loads it at start-up from its
#                                        own python folder (board-symbols, board-follow)
#   /usr/share/man/man1/fwimage.1.gz, board-sim.1.gz
#   /usr/share/doc/board-firmware/       README, changelog, integration, debugging and image
#                                        build notes, copyright
#
# The package is a CPack DEB: the install rules below are the one description of what is
# installed, for `cmake --install` and the package alike, and CPack writes a package with
# root-owned entries and SOURCE_DATE_EPOCH times, which makes it reproducible. (A debian/
# folder would run the whole build with its tests again through debhelper.)
set(BOARD_PACKAGE board-firmware)
set(share share/${BOARD_PACKAGE})
set(doc share/doc/${BOARD_PACKAGE})

install(TARGETS fwimage board-sim RUNTIME DESTINATION bin)
foreach(module board_pei board_dxe board_smm)
  install(FILES ${BOARD_IMAGE_DIR}/${module}.ffs ${BOARD_IMAGE_DIR}/${module}.debug
          DESTINATION ${share})
endforeach()
install(FILES ${BOARD_IMAGE_DIR}/board_pei.te ${BOARD_IMAGE_DIR}/board_dxe.efi
              ${BOARD_IMAGE_DIR}/board_smm.efi ${BOARD_IMAGE_DIR}/size-report.txt
              ${CMAKE_SOURCE_DIR}/firmware/module_files.txt
        DESTINATION ${share})
foreach(folder include pch pei dxe smm)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${folder}/ DESTINATION ${share}/source/${folder}
          FILES_MATCHING PATTERN "*.h" PATTERN "*.cpp")
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/platform/hw_access.h ${CMAKE_SOURCE_DIR}/platform/pci_config.h
        DESTINATION ${share}/source/platform)
install(FILES ${CMAKE_SOURCE_DIR}/firmware/runtime_support.cpp
              ${CMAKE_SOURCE_DIR}/firmware/relocation_anchor.cpp
              ${CMAKE_SOURCE_DIR}/firmware/codeview_record.cpp
        DESTINATION ${share}/source/firmware)
install(FILES ${CMAKE_SOURCE_DIR}/tools/gdb/board_modules.py
        DESTINATION share/gdb/python/gdb/command)

# Man pages, compressed without a name or time stamp in the gzip header.
set(man_pages)
foreach(page fwimage board-sim)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/docs/man/${page}.1' > '${out}'"
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}.1
    VERBATIM)
  list(APPEND man_pages ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION share/man/man1)

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md
              ${CMAKE_SOURCE_DIR}/docs/integration.md ${CMAKE_SOURCE_DIR}/docs/debugging.md
              ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${doc})
install(FILES ${CMAKE_SOURCE_DIR}/firmware/README.md DESTINATION ${doc} RENAME image-build.md)
# The Debian changelog of the package (a native package: its own version history), written
# by scripts/release.sh with the package version and SOURCE_DATE_EPOCH.
install(FILES ${CMAKE_BINARY_DIR}/release/changelog.gz DESTINATION ${doc} OPTIONAL)

set(CPACK_PACKAGE_NAME ${BOARD_PACKAGE})
set(CPACK_PACKAGE_VENDOR "Board firmware team")
set(CPACK_PACKAGE_CONTACT "Board firmware team <firmware@board.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "board-support firmware modules, image tool and simulator")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The board-support UEFI/PI modules of one motherboard family as built
images (PEI as IA32 TE, DXE and SMM as x86-64 PE32+), their FFS files and
symbol files, with fwimage, a tool that lists, checks and edits UEFI flash
images, and board-sim, which boots the images on a virtual board and
reports what they did. A gdb extension finds the modules in a firmware
running under QEMU and loads their symbol files.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb, llvm-14, qemu-system-x86")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_VERSION ${BOARD_VERSION})
# The version text of the build (with -dirty or -nogit) is read when the package is made.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_version.cmake)
set(BOARD_VERSION_FILE ${BOARD_VERSION_DIR}/board_version.txt)
set(CPACK_BOARD_VERSION_FILE ${BOARD_VERSION_FILE})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
