# Real FAT tools (fsck.fat, mdir) as judges of the volumes the system writes, plus
# sparse disk images and temporary folders for the tests that use them.
add_library(zq_testsupport_fat STATIC ${CMAKE_CURRENT_LIST_DIR}/fattools.cpp)
target_include_directories(zq_testsupport_fat PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_features(zq_testsupport_fat PUBLIC cxx_std_20)
