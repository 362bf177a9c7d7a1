# The HTTP connection: request parsing, the server's own answers, routing and response framing.
lumaris_add_fuzz(NAME http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http-fuzz.cpp LIBS lumaris::http lumaris::stack)
