lumaris_add_fuzz(NAME yaml SOURCES ${CMAKE_CURRENT_LIST_DIR}/yaml.cpp LIBS lumaris_yaml)
