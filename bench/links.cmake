# One 64 MB file written and read on both links of the PC (the driver path and
# the mass-storage disk), against mcopy on a FAT16 image of the same size in
# the same run, with the ratios.
add_executable(bench_links ${CMAKE_CURRENT_LIST_DIR}/bench_links.cpp ${CMAKE_CURRENT_LIST_DIR}/miniport_drive.cpp)
target_link_libraries(bench_links PRIVATE hvscsi zq_msc HvMp3 zq_platform zq_sim zq_fwimage benchmark::benchmark)
