# The block map scan of the largest flash on the simulated player.
add_executable(bench_flash ${CMAKE_CURRENT_LIST_DIR}/bench_flash.cpp)
target_link_libraries(bench_flash PRIVATE HvMp3 zq_platform benchmark::benchmark)
