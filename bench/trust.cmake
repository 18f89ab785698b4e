# The trust benchmark: what judging a group-writable file costs with the
# scan of the processes that hold its group.
add_executable(trust_bench ${CMAKE_CURRENT_LIST_DIR}/trust_bench.cc)
target_link_libraries(trust_bench PRIVATE quarn_util)
