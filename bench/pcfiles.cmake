# One file through the whole stack of the PC and the player: Win32 file calls,
# FAT, disk class, USB mass-storage driver, the player's translation layer, NAND.
add_executable(bench_pcfiles ${CMAKE_CURRENT_LIST_DIR}/bench_pcfiles.cpp)
target_link_libraries(bench_pcfiles PRIVATE zq_msc HvMp3 zq_platform zq_fwimage benchmark::benchmark)
