lumaris_add_fuzz(NAME flags SOURCES ${CMAKE_CURRENT_LIST_DIR}/flags-fuzz.cpp LIBS lumaris::flags)
