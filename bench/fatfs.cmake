# The FAT file system alone: a 64 MB file written and read on an in-memory volume.
add_executable(bench_fatfs ${CMAKE_CURRENT_LIST_DIR}/bench_fatfs.cpp)
target_link_libraries(bench_fatfs PRIVATE zq_fatfs benchmark::benchmark)
