# What `cmake --install` puts where, and the Debian package that CPack makes of it (`make package`).
# Every path follows the install prefix, so the same rules serve a prefix given at install time
# and the package's /usr.
include(GNUInstallDirs)

set(dist ${PROJECT_SOURCE_DIR}/dist)
set(staged ${PROJECT_BINARY_DIR}/dist)

# The daemon keeps its debugging sections, compressed: the profiles are symbolized in process
# from them (README, "Installing").
install(TARGETS lumaris RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
find_program(LUMARIS_OBJCOPY NAMES objcopy REQUIRED)
install(CODE "execute_process(COMMAND ${LUMARIS_OBJCOPY} --compress-debug-sections=zlib
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lumaris\" COMMAND_ERROR_IS_FATAL ANY)")

# A file configured from dist/ into the build tree and compressed, as Debian wants manual pages
# and changelogs; installed into destination.
function(lumaris_install_compressed template name destination)
  configure_file(${dist}/${template} ${staged}/${name} @ONLY)
  add_custom_command(OUTPUT ${staged}/${name}.gz
    COMMAND gzip -9nc ${staged}/${name} > ${staged}/${name}.gz
    DEPENDS ${staged}/${name} VERBATIM)
  add_custom_target(lumaris_${name} ALL DEPENDS ${staged}/${name}.gz)
  install(FILES ${staged}/${name}.gz DESTINATION ${destination})
endfunction()

# The manual page names the version as the binary prints it.
set(LUMARIS_MAN_VERSION "${LUMARIS_VERSION}")
if(NOT LUMARIS_BUILD STREQUAL "")
  string(APPEND LUMARIS_MAN_VERSION "(${LUMARIS_BUILD})")
endif()
if(LUMARIS_MAN_VERSION STREQUAL "")
  set(LUMARIS_MAN_VERSION snapshot)
endif()
lumaris_install_compressed(lumaris.1.in lumaris.1 ${CMAKE_INSTALL_MANDIR}/man1)

# Shell completion, in the directories bash-completion and Debian's zsh load from.
install(FILES ${dist}/lumaris.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME lumaris)
install(FILES ${dist}/_lumaris DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The sample configuration and the unit that names it: placed at install time, when the prefix is
# known (cmake/install-system.cmake).
install(CODE "set(LUMARIS_DIST ${dist})
  set(LUMARIS_STAGED ${staged})
  set(LUMARIS_BINDIR ${CMAKE_INSTALL_BINDIR})")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-system.cmake)

install(FILES ${dist}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME lumaris)

include(${PROJECT_SOURCE_DIR}/cmake/package-version.cmake)

set(LUMARIS_PACKAGE_MAINTAINER "Lumaris developers <maintainers@lumaris.example.org>"
  CACHE STRING "Maintainer field of the Debian package")

# Two builds of one commit make the same package: the changelog's date and every timestamp in
# the archive are the commit's time (or SOURCE_DATE_EPOCH when the caller sets one), which
# string(TIMESTAMP) and CPack both take from SOURCE_DATE_EPOCH.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(LUMARIS_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE LUMARIS_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if("${LUMARIS_SOURCE_DATE_EPOCH}" STREQUAL "")
    string(TIMESTAMP LUMARIS_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${LUMARIS_SOURCE_DATE_EPOCH})
endif()
# Every Debian package carries a changelog; a build's own has one entry, for its version.
string(TIMESTAMP LUMARIS_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
lumaris_install_compressed(debian/changelog.in changelog ${CMAKE_INSTALL_DOCDIR})
# Who holds the rights, in the machine-readable form Debian reads.
install(FILES ${dist}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumaris)
set(CPACK_PACKAGE_VERSION "${LUMARIS_PACKAGE_VERSION}")
# Installs with DESTDIR under the package's own prefix, which the install-time rules then see.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP service daemon with run-time diagnostics")
set(CPACK_PACKAGE_DESCRIPTION "Lumaris is an HTTP/1.1 service daemon: a liveness probe, request identifiers,
a structured request log, response compression, and a diagnostics sub-tree
that serves CPU, heap and task profiles in the pprof format and execution
traces, symbolized in the process.

The package ships a sandboxed systemd unit that runs without root, a sample
configuration, the manual page and bash and zsh completion.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMARIS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Besides the libraries the binary links (dpkg-shlibdeps, added to this): a port given by its
# service name, such as "http", is looked up in /etc/services.
set(CPACK_DEBIAN_PACKAGE_DEPENDS netbase)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Read by cpack itself (cmake/cpack-project.cmake), which puts it in its environment.
set(CPACK_LUMARIS_SOURCE_DATE_EPOCH ${LUMARIS_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-project.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${dist}/debian/conffiles ${dist}/debian/postinst ${dist}/debian/prerm ${dist}/debian/postrm)
include(CPack)
