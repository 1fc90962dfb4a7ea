add_executable(bench_ecc ${CMAKE_CURRENT_LIST_DIR}/bench_ecc.cpp)
target_link_libraries(bench_ecc PRIVATE zq_smartmedia benchmark::benchmark)
