# Runs at install time (cmake --install, and cpack for the Debian package), after
# the binary: the systemd units, the settings file, the manual page and the
# package's documents, laid out for the prefix being installed to. Below /usr (the
# Debian package) the units go to /lib/systemd/system and the settings to
# /etc/default, where Debian keeps them; below any other prefix (/usr/local by
# default) everything stays below the prefix. The units name the binary and the
# settings file where this layout puts them.
#   ZELVO_SOURCE_DIR, ZELVO_BINARY_DIR, ZELVO_SBINDIR are set by the install rules.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unitDir "/lib/systemd/system")
  set(settingsDir "/etc/default")
else()
  set(unitDir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(settingsDir "${CMAKE_INSTALL_PREFIX}/etc/default")
endif()
set(docDir "${CMAKE_INSTALL_PREFIX}/share/doc/zelvo-updater")
set(manDir "${CMAKE_INSTALL_PREFIX}/share/man/man8")
set(packaging "${ZELVO_SOURCE_DIR}/packaging")
set(made "${ZELVO_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${made}")

set(ZELVO_UPDATER_PATH "${CMAKE_INSTALL_PREFIX}/${ZELVO_SBINDIR}/zelvo-updater")
set(ZELVO_SETTINGS_FILE "${settingsDir}/zelvo-updater")
configure_file("${packaging}/zelvo-updater.service.in" "${made}/zelvo-updater.service" @ONLY)

# gzip -n: no name or time stamp inside, so the package's bytes do not depend on
# when it was built.
foreach(document zelvo-updater.8 changelog)
  execute_process(COMMAND gzip -9 -n -c "${packaging}/${document}" OUTPUT_FILE "${made}/${document}.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${document} failed")
  endif()
endforeach()

set(readable PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${made}/zelvo-updater.service" "${packaging}/zelvo-updater.timer" DESTINATION "${unitDir}" ${readable})
file(INSTALL "${packaging}/zelvo-updater.default" DESTINATION "${settingsDir}" RENAME zelvo-updater ${readable})
file(INSTALL "${made}/zelvo-updater.8.gz" DESTINATION "${manDir}" ${readable})
file(INSTALL "${packaging}/copyright" "${made}/changelog.gz" DESTINATION "${docDir}" ${readable})
