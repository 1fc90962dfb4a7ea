# The port side over a scripted media layer, and the USB driver's kernel face.
add_executable(test_miniport_port
  ${CMAKE_CURRENT_LIST_DIR}/fake_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_test.cpp
  $<TARGET_OBJECTS:hvscsi_port>
)
target_link_libraries(test_miniport_port zq_platform zq_scsi zq_fwimage zq_protocol GTest::gtest_main)
gtest_discover_tests(test_miniport_port)

# The whole driver over a player the library formatted.
add_executable(test_miniport_disk ${CMAKE_CURRENT_LIST_DIR}/port_disk_test.cpp)
target_link_libraries(test_miniport_disk hvscsi HvMp3 zq_platform zq_sim zq_fwimage GTest::gtest_main)
gtest_discover_tests(test_miniport_disk)
