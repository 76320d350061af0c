# The Debian package: `cpack -G DEB` in the build folder makes zulan_VERSION_ARCH.deb of
# everything `cmake --install` puts in place, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zulan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${ZULAN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote control for a ZUL programmable DC power supply")
set(CPACK_PACKAGE_DESCRIPTION
    "ZULAN works a ZUL programmable DC power supply on a serial line: it sets
the output voltage and current, shows the live reading and the C.V./C.C.
mode, edits and runs the nine preset memories and a ten-step timed
program, and keeps programs in files.
.
The package also has zulsim, a simulated supply on a pseudo-terminal, for
trying ZULAN without a supply.")
# Installed files are stripped and owned by root, directories 0755 whatever the umask.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZULAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link decide Depends, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")

include(CPack)
