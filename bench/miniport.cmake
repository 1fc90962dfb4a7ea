# The driver's translation layer on its own (mapping the largest flash, flash
# commands per MB written with and without a free block to write into), and
# the whole driver under the FAT file system (one 64 MB file).
add_executable(bench_miniport_ftl ${CMAKE_CURRENT_LIST_DIR}/bench_miniport_ftl.cpp ${HVSCSI_MEDIA_SOURCES}
                                  ${CMAKE_SOURCE_DIR}/tests/miniport/media_harness.cpp)
target_link_libraries(bench_miniport_ftl PRIVATE zq_platform zq_smartmedia zq_sim benchmark::benchmark)
add_executable(bench_miniport_disk ${CMAKE_CURRENT_LIST_DIR}/bench_miniport_disk.cpp)
target_link_libraries(bench_miniport_disk PRIVATE hvscsi HvMp3 zq_platform zq_fwimage benchmark::benchmark)
