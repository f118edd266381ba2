# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the package version from the build's version text
# (cmake/version_text.cmake). A suffix such as -dirty becomes +dirty: in a Debian version a
# hyphen would start a package revision.
file(STRINGS ${CPACK_BOARD_VERSION_FILE} board_version LIMIT_COUNT 1)
string(REPLACE "-" "+" board_debian_version "${board_version}")
set(CPACK_PACKAGE_VERSION ${board_debian_version})
set(CPACK_DEBIAN_PACKAGE_VERSION ${board_debian_version})
