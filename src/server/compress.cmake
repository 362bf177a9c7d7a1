# The compression stage's encoders are zlib's.
find_package(ZLIB REQUIRED)
target_link_libraries(lumaris_app PUBLIC ZLIB::ZLIB)
