# The emulated machine's registry and its REGEDIT4 text format.
add_library(zq_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/registry.cpp)
target_include_directories(zq_registry PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zq_registry PUBLIC zq_fileio)
