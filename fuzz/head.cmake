# The common head reading against Beast's parser, and the request reader fed whole against fed cut.
lumaris_add_fuzz(NAME head SOURCES ${CMAKE_CURRENT_LIST_DIR}/head-fuzz.cpp LIBS lumaris::http)
