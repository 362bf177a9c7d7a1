# The Debian package version of a build: LUMARIS_VERSION, then "+LUMARIS_BUILD" when a build is
# named. A snapshot build (both empty) sorts before every release and after older snapshots:
# 0~snapshot<commit time, UTC>+g<commit>. Included by install.cmake; run with
# `cmake -DLUMARIS_VERSION=.. -DLUMARIS_BUILD=.. -P` it prints the version.
if("${LUMARIS_VERSION}" STREQUAL "" AND "${LUMARIS_BUILD}" STREQUAL "")
  set(commit "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
        ${GIT_EXECUTABLE} log -1 --date=format-local:%Y%m%d%H%M%S --format=%cd+g%h
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR} OUTPUT_VARIABLE commit
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(commit STREQUAL "")
    string(TIMESTAMP commit "%Y%m%d%H%M%S" UTC)
  endif()
  set(LUMARIS_PACKAGE_VERSION "0~snapshot${commit}")
else()
  set(LUMARIS_PACKAGE_VERSION "${LUMARIS_VERSION}")
  if(LUMARIS_PACKAGE_VERSION STREQUAL "")
    set(LUMARIS_PACKAGE_VERSION 0)
  endif()
  if(NOT "${LUMARIS_BUILD}" STREQUAL "")
    string(APPEND LUMARIS_PACKAGE_VERSION "+${LUMARIS_BUILD}")
  endif()
endif()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  message("${LUMARIS_PACKAGE_VERSION}")
endif()
