include(GoogleTest)

# What every test source is compiled with. The Asio settings of the HTTP library are given to
# all, whether they link it or not, so that one precompiled header fits every test; its frame
# pool's header comes first in that precompiled header (tests/support/CMakeLists.txt) rather
# than before it, where it would keep the compiler from using it. A tree without precompiled
# headers takes it the library's way.
function(lumaris_test_settings name)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:lumaris_http,INTERFACE_COMPILE_DEFINITIONS>)
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    set_target_properties(${name} PROPERTIES LUMARIS_FRAME_POOL_IN_PCH ON)
  endif()
  # A precompiled header that does not fit is otherwise dropped without a word, and the build slows.
  target_compile_options(${name} PRIVATE -Winvalid-pch)
  if(LUMARIS_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 at -O1 warns falsely inside libstdc++'s std::regex, which several tests use.
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# lumaris_add_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; each of its tests becomes a ctest entry named <name>.<Suite>.<Test>,
# so that `ctest -R '^<name>\.'` runs one executable. The rest is gtest's own name, the one
# --gtest_filter takes: a parameterised case keeps the name its generator gave it
# (tests/support/param-name.h), not its printed value.
function(lumaris_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  lumaris_test_settings(${T_NAME})
  target_precompile_headers(${T_NAME} REUSE_FROM lumaris_test_support)
  gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60)
endfunction()

# lumaris_e2e_target(<target>): a test that runs the built binaries gets their paths, whether they
# are sanitizer builds, and the test support library.
function(lumaris_e2e_target name)
  target_link_libraries(${name} PRIVATE lumaris_test_support)
  target_compile_definitions(${name} PRIVATE
    "LUMARIS_BINARY=\"$<TARGET_FILE:lumaris>\""
    "LUMARIS_VERSIONED_BINARY=\"$<TARGET_FILE:lumaris-versioned>\""
    "LUMARIS_BINARY_SANITIZED=$<BOOL:${LUMARIS_SANITIZE}>")
  add_dependencies(${name} lumaris lumaris-versioned)
endfunction()

# lumaris_add_dir_tests(PREFIX <prefix> LIBS <targets...> [E2E])
# Every *-test.cpp of the calling directory becomes its own executable, <prefix>-<stem>, so a
# broken file stops only its own tests. E2E tests get the paths of both built binaries.
function(lumaris_add_dir_tests)
  cmake_parse_arguments(T "E2E" "PREFIX" "LIBS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*-test.cpp)
  foreach(file ${files})
    get_filename_component(stem ${file} NAME_WE)
    set(name ${T_PREFIX}-${stem})
    lumaris_add_test(NAME ${name} SOURCES ${file} LIBS ${T_LIBS})
    if(T_E2E)
      lumaris_e2e_target(${name})
    endif()
  endforeach()
endfunction()
