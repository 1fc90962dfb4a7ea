# S-record conversion throughput, with srec_cat timed on the same file for comparison.
add_executable(bench_srec ${CMAKE_CURRENT_LIST_DIR}/bench_srec.cpp)
target_link_libraries(bench_srec PRIVATE zq_fwimage benchmark::benchmark)
