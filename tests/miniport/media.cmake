# The media layers against a stand-in of the port side that carries every
# transfer straight to a simulated player.
add_executable(test_miniport_media
  ${HVSCSI_MEDIA_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/media_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_flash_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_ftl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_card_test.cpp
)
target_link_libraries(test_miniport_media PRIVATE zq_platform zq_smartmedia zq_sim zq_msc GTest::gtest_main)
gtest_discover_tests(test_miniport_media)

# The media layers inside the whole driver, loaded by ScsiPort on the emulated PC.
add_executable(test_miniport_media_stack ${CMAKE_CURRENT_LIST_DIR}/media_stack_test.cpp)
target_link_libraries(test_miniport_media_stack PRIVATE hvscsi HvMp3 zq_platform zq_sim zq_fwimage GTest::gtest_main)
gtest_discover_tests(test_miniport_media_stack)
