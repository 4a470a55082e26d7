# Run by `cmake --install` (and by cpack's install step): the Debian
# changelog, compressed as Debian wants it (gzip -9n: best, and no name or
# time stamp inside, so the same source gives the same bytes). Set by the
# install code before it: STROV_CHANGELOG (the source), STROV_DOCDIR
# (GNUInstallDirs' doc directory, relative or absolute).
if(IS_ABSOLUTE "${STROV_DOCDIR}")
  set(strov_docdir "${STROV_DOCDIR}")
else()
  set(strov_docdir "${CMAKE_INSTALL_PREFIX}/${STROV_DOCDIR}")
endif()
set(strov_changelog "${strov_docdir}/changelog.Debian.gz")
message(STATUS "Installing: $ENV{DESTDIR}${strov_changelog}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${strov_docdir}")
execute_process(COMMAND gzip -9n -c "${STROV_CHANGELOG}" OUTPUT_FILE "$ENV{DESTDIR}${strov_changelog}"
                RESULT_VARIABLE strov_gzip_status)
if(NOT strov_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of ${STROV_CHANGELOG} failed: ${strov_gzip_status}")
endif()
file(CHMOD "$ENV{DESTDIR}${strov_changelog}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${strov_changelog}")
