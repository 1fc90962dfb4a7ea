# The driver's media side: the flash command set, the flash translation layer
# and the memory card target. The list is also compiled into the media tests,
# which stand in for the port side.
set(HVSCSI_MEDIA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/flash_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftl_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftl_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftl_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/card_media.cpp
  CACHE INTERNAL "media side sources of hvscsi")
target_sources(hvscsi PRIVATE ${HVSCSI_MEDIA_SOURCES})
