# The libraries as a CMake package for other projects: `cmake --install <build> --component
# development` puts their headers, the static libraries and the package file below the prefix,
# where find_package(Lumaris CONFIG) gives lumaris::http, lumaris::logging, ... A plain install
# leaves the component out, so the daemon's install and its Debian package stay as they are.
#
# No Debian -dev package ships them. Their API and ABI are not stable yet, and the static
# libraries hold this build's Boost and an Asio setting that changes class layout
# (lib/lumaris/http/CMakeLists.txt): a program links them safely only when built with the same
# Boost and flags. A project installs them from the tree it builds against, or adds that tree
# with add_subdirectory.
include(CMakePackageConfigHelpers)

set(component development)
set(packagedir ${CMAKE_INSTALL_LIBDIR}/cmake/Lumaris)

get_property(libraries GLOBAL PROPERTY LUMARIS_LIBRARIES)
install(TARGETS ${libraries} EXPORT LumarisTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component} EXCLUDE_FROM_ALL)
# Each library's headers under include/lumaris/<name>/, the prefix they are included by.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/lumaris ${PROJECT_SOURCE_DIR}/src/lumaris
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${component} EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.h")
install(EXPORT LumarisTargets NAMESPACE lumaris:: DESTINATION ${packagedir}
  COMPONENT ${component} EXCLUDE_FROM_ALL)

# The package's version is the release version's numbers, 0 for a snapshot. A minor release
# may change the API while it is not stable; patch releases keep it.
string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" version "${LUMARIS_VERSION}")
if(version STREQUAL "")
  set(version 0)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LumarisConfigVersion.cmake
  VERSION ${version} COMPATIBILITY SameMinorVersion)
configure_file(${PROJECT_SOURCE_DIR}/cmake/LumarisConfig.cmake.in
  ${PROJECT_BINARY_DIR}/LumarisConfig.cmake @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/LumarisConfig.cmake ${PROJECT_BINARY_DIR}/LumarisConfigVersion.cmake
  DESTINATION ${packagedir} COMPONENT ${component} EXCLUDE_FROM_ALL)
