# The readiness notification is the service manager's own client library.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(lumaris_app PRIVATE PkgConfig::LIBSYSTEMD)
