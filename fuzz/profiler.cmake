# The diagnostics sub-tree's parsers: query parameters, redirect targets, symbol look-up input.
# Built from their own sources rather than the whole application, whose logger needs a
# std::source_location that clang 14 cannot give with this standard library.
set(profiler_sources profiler-params profiler-redirect profiler-symbol profiler-vars)
list(TRANSFORM profiler_sources PREPEND ${PROJECT_SOURCE_DIR}/src/server/)
list(TRANSFORM profiler_sources APPEND .cpp)
# The redirect target is cleaned by the file names' path cleaner.
list(APPEND profiler_sources ${PROJECT_SOURCE_DIR}/src/utils/file.cpp)
lumaris_add_fuzz(NAME profiler SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiler-fuzz.cpp ${profiler_sources}
                 LIBS lumaris_prof lumaris_http lumaris_io lumaris_strings)
