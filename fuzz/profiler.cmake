# The diagnostics sub-tree's parsers: query parameters, redirect targets, symbol look-up input.
lumaris_add_fuzz(NAME profiler SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiler-fuzz.cpp LIBS lumaris::service)
