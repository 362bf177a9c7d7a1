# One connection over loopback TCP, cut and ended as the fuzzer chooses: answers and task ends.
lumaris_add_fuzz(NAME connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection-fuzz.cpp LIBS lumaris::http lumaris::stack)
