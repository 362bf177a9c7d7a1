lumaris_add_fuzz(NAME yaml SOURCES ${CMAKE_CURRENT_LIST_DIR}/yaml-fuzz.cpp LIBS lumaris::service)
