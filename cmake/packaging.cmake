# The Debian package, made from the build's own install step by
# `cpack -G DEB` in the build directory: both programs in /usr/bin, the unit
# in /lib/systemd/system, the guides and the example nginx sites in
# /usr/share/doc/orvex-strov/, and maintainer scripts (deploy/debian/) that
# make the system user and its data directory.
# cpack first runs the preinstall target; without this it would build
# everything out of date, under whatever is running the programs (the tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvex-strov)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "accounts and one saved JSON world per account, over HTTP/1.1")
set(CPACK_PACKAGE_DESCRIPTION
    "An HTTP/1.1 server that keeps user accounts and, for each, one saved JSON world, on a data directory or a PostgreSQL database, and its admin command. Runs as a systemd service behind nginx.")
set(CPACK_PACKAGE_CONTACT "orvex-strov maintainers <maintainers@orvex-strov.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Revision 1 of the upstream version: a non-native package, whose changelog
# is changelog.Debian.gz beside the project's own CHANGELOG.md.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# The libraries the programs link, as dpkg-shlibdeps finds them (dpkg-dev),
# plus adduser for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
