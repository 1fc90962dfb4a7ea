add_executable(bench_nand ${CMAKE_CURRENT_LIST_DIR}/bench_nand.cpp)
target_link_libraries(bench_nand PRIVATE zq_sim benchmark::benchmark)
