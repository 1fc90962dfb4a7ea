# The player's mass-storage path: the USB mass-storage driver, the player's SCSI
# answers, its translation layer and the NAND model, on a 128 MB flash prepared by
# the library's full update.
add_executable(bench_msc ${CMAKE_CURRENT_LIST_DIR}/bench_msc.cpp)
target_link_libraries(bench_msc PRIVATE zq_msc HvMp3 zq_platform zq_fwimage zq_scsi benchmark::benchmark)
