# Included by cpack before it builds the package (CPACK_PROJECT_CONFIG_FILE): the archive's
# timestamps are the commit's time, as the configured tree found it (cmake/install.cmake).
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_LUMARIS_SOURCE_DATE_EPOCH})
