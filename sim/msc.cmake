# The player as a USB mass-storage device: its boot check of the system area, its
# flash translation layer and its SCSI answers. The flash and the player come from
# zq_platform, which carries the one copy of them in a process.
add_library(zq_msc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/msc_ftl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/msc_boot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mass_storage.cpp
)
target_include_directories(zq_msc PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zq_msc PUBLIC zq_platform zq_smartmedia zq_fatlayout zq_scsi)
