# The compressing writer on a page-sized body: pooled encoders against one built per response.
add_executable(compress-bench ${CMAKE_CURRENT_SOURCE_DIR}/compress-bench.cpp)
target_link_libraries(compress-bench PRIVATE lumaris::service lumaris::version benchmark::benchmark)
