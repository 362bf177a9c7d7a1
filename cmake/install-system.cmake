# Install-time part of cmake/install.cmake, run once the prefix is known. The system configuration
# directory follows the prefix as GNUInstallDirs has it: /etc for /usr (the package's prefix,
# which is also where the program's search looks), PREFIX/etc otherwise. The unit names the
# installed binary and that file. file(INSTALL) adds DESTDIR itself.
if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(sysconfdir /etc)
else()
  set(sysconfdir ${CMAKE_INSTALL_PREFIX}/etc)
endif()
file(INSTALL ${LUMARIS_DIST}/config.yaml DESTINATION ${sysconfdir}/lumaris/.config)

set(LUMARIS_INSTALL_FULL_BINDIR ${CMAKE_INSTALL_PREFIX}/${LUMARIS_BINDIR})
set(LUMARIS_CONFIG_FILE ${sysconfdir}/lumaris/.config/config.yaml)
configure_file(${LUMARIS_DIST}/lumaris.service.in ${LUMARIS_STAGED}/lumaris.service @ONLY)
file(INSTALL ${LUMARIS_STAGED}/lumaris.service DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
