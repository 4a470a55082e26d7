# Run by `cmake --install` (and by cpack's install step): the changelogs as
# Debian names and compresses them, the package's (changelog.Debian.gz) and
# the project's CHANGELOG.md (changelog.gz), with gzip -9n: best, and no name
# or time stamp inside, so the same source gives the same bytes. Set by the
# install code before it: STROV_DEBIAN_CHANGELOG and STROV_CHANGELOG (the
# sources), STROV_DOCDIR (GNUInstallDirs' doc directory, relative or absolute).
if(IS_ABSOLUTE "${STROV_DOCDIR}")
  set(strov_docdir "${STROV_DOCDIR}")
else()
  set(strov_docdir "${CMAKE_INSTALL_PREFIX}/${STROV_DOCDIR}")
endif()
file(MAKE_DIRECTORY "$ENV{DESTDIR}${strov_docdir}")
foreach(strov_pair IN ITEMS "${STROV_DEBIAN_CHANGELOG}|changelog.Debian.gz" "${STROV_CHANGELOG}|changelog.gz")
  string(REPLACE "|" ";" strov_pair "${strov_pair}")
  list(GET strov_pair 0 strov_source)
  list(GET strov_pair 1 strov_name)
  set(strov_target "${strov_docdir}/${strov_name}")
  message(STATUS "Installing: $ENV{DESTDIR}${strov_target}")
  execute_process(COMMAND gzip -9n -c "${strov_source}" OUTPUT_FILE "$ENV{DESTDIR}${strov_target}"
                  RESULT_VARIABLE strov_gzip_status)
  if(NOT strov_gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of ${strov_source} failed: ${strov_gzip_status}")
  endif()
  file(CHMOD "$ENV{DESTDIR}${strov_target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${strov_target}")
endforeach()
