# The simulated NAND flash: hardware only, standard library only.
add_library(zq_nand STATIC ${CMAKE_CURRENT_LIST_DIR}/nand.cpp)
target_include_directories(zq_nand PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zq_nand PUBLIC zq_fileio Threads::Threads)
