# The request record in both encodings, a record thinned out by sampling, and the same record
# through spdlog (synchronous, null sink) as the peer.
find_package(spdlog REQUIRED)
add_executable(logging-bench ${CMAKE_CURRENT_SOURCE_DIR}/logging-bench.cpp)
target_link_libraries(logging-bench PRIVATE lumaris::logging spdlog::spdlog benchmark::benchmark)
target_include_directories(logging-bench PRIVATE ${PROJECT_SOURCE_DIR})
