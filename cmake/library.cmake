include(GNUInstallDirs)

# lumaris_library(<name> [INTERFACE] <sources...>)
# One library of the tree: target lumaris_<name>, used by its name lumaris::<name> both here and
# in a project that finds the installed package. Its headers are included by the prefix they sit
# under (<lumaris/<name>/...>): the directory that holds lumaris/ is the include root, in the
# source tree as in the installed one. The libraries announce themselves for the package's export set.
function(lumaris_library name)
  cmake_parse_arguments(L "INTERFACE" "" "" ${ARGN})
  string(REGEX REPLACE "/lumaris(/[^/]*)?$" "" root ${CMAKE_CURRENT_SOURCE_DIR})
  set(target lumaris_${name})
  if(L_INTERFACE)
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  else()
    add_library(${target} STATIC ${L_UNPARSED_ARGUMENTS})
    set(scope PUBLIC)
  endif()
  add_library(lumaris::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  # The headers use coroutines: whoever includes them compiles C++20 too.
  target_compile_features(${target} ${scope} cxx_std_20)
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${root}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_property(GLOBAL APPEND PROPERTY LUMARIS_LIBRARIES ${target})
endfunction()
