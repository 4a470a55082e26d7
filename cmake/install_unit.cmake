# Run by `cmake --install` (and by cpack's install step): writes the systemd
# unit with ExecStart naming the server where this install puts it, so the
# prefix is the one given at install time (--prefix, or cpack's /usr), not at
# configure time. Set by the install code before it: STROV_UNIT_TEMPLATE,
# STROV_BINDIR (GNUInstallDirs' bin directory, relative or absolute).
if(IS_ABSOLUTE "${STROV_BINDIR}")
  set(STROV_INSTALL_BINDIR "${STROV_BINDIR}")
else()
  set(STROV_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/${STROV_BINDIR}")
endif()
# Under the prefix, where systemd looks (/usr/local/lib/systemd/system is on
# its search path); for /usr, Debian's place for the units of packages.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(strov_unit_dir "/lib/systemd/system")
else()
  set(strov_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(strov_unit "${strov_unit_dir}/orvex-strov.service")
message(STATUS "Installing: $ENV{DESTDIR}${strov_unit}")
configure_file("${STROV_UNIT_TEMPLATE}" "$ENV{DESTDIR}${strov_unit}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${strov_unit}")
