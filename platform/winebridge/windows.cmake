# The bridge's Windows half, built by make windows (included at the end of
# cmake/windows.cmake). Test fixtures, never shipped: they go to
# dist/windows/test-fixtures/<arch>/, apart from the deliverables.
#
#   ZQ71Bridge.sys        the driver Wine loads into winedevice.exe (x64 and x86)
#   zq71_steps.exe        the hands of zq71 wine --do: Win32 messages to a program's windows
#   zq_bridge_tests.exe   the tests' client under Wine (x64, with ZQ_WINE_TESTS)
#   zq_step_fixture.exe   a window for the tests of zq71 wine --do (x64, with ZQ_WINE_TESTS)

get_filename_component(ZQ_FIXTURE_ARCH ${ZQ_DIST_DIR} NAME)
get_filename_component(ZQ_FIXTURE_ROOT ${ZQ_DIST_DIR} DIRECTORY)
set(ZQ_FIXTURE_DIR ${ZQ_FIXTURE_ROOT}/test-fixtures/${ZQ_FIXTURE_ARCH})

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZQ_BRIDGE_ENTRY DriverEntry)
else()
  set(ZQ_BRIDGE_ENTRY _DriverEntry@8)
endif()
# The kernel's headers and Winsock's cannot meet in one file: the dispatch
# code sees the kernel's, the socket calls Winsock's.
add_library(zq_bridge_kernel OBJECT ${CMAKE_CURRENT_LIST_DIR}/driver/bridge_driver.cpp)
target_include_directories(zq_bridge_kernel SYSTEM PRIVATE ${CMAKE_FIND_ROOT_PATH}/include/ddk)
target_compile_options(zq_bridge_kernel PRIVATE ${ZQ_KERNEL_FLAGS})
add_executable(ZQ71Bridge $<TARGET_OBJECTS:zq_bridge_kernel> ${CMAKE_CURRENT_LIST_DIR}/driver/bridge_socket.cpp)
set_target_properties(ZQ71Bridge PROPERTIES SUFFIX ".sys" RUNTIME_OUTPUT_DIRECTORY ${ZQ_FIXTURE_DIR})
target_compile_options(ZQ71Bridge PRIVATE ${ZQ_KERNEL_FLAGS})
target_link_options(ZQ71Bridge PRIVATE -nostdlib -shared -Wl,--exclude-all-symbols -Wl,--subsystem,native
  -Wl,--entry,${ZQ_BRIDGE_ENTRY} -Wl,--image-base,0x10000 -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000)
target_link_libraries(ZQ71Bridge PRIVATE ntoskrnl hal ws2_32 gcc)

add_executable(zq71_steps ${CMAKE_CURRENT_LIST_DIR}/steps/wine_steps.cpp)
set_target_properties(zq71_steps PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_FIXTURE_DIR})
target_link_libraries(zq71_steps PRIVATE user32)
target_link_options(zq71_steps PRIVATE ${ZQ_WIN_STATIC_RUNTIME})

if(ZQ_WINE_TESTS)
  add_executable(zq_bridge_tests ${CMAKE_SOURCE_DIR}/tests/winebridge/bridge_wine_test.cpp)
  set_target_properties(zq_bridge_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_FIXTURE_DIR})
  add_dependencies(zq_bridge_tests ZQ71Bridge)
  target_link_libraries(zq_bridge_tests PRIVATE HvMp3 gtest_main zq_protocol ws2_32)
  target_link_options(zq_bridge_tests PRIVATE ${ZQ_WIN_STATIC_RUNTIME})
  # A small window shaped like an updater, for the tests of zq71 wine --do.
  add_executable(zq_step_fixture WIN32 ${CMAKE_SOURCE_DIR}/tests/winebridge/step_fixture.cpp)
  set_target_properties(zq_step_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_FIXTURE_DIR})
  target_link_libraries(zq_step_fixture PRIVATE HvMp3 comctl32)
  target_link_options(zq_step_fixture PRIVATE ${ZQ_WIN_STATIC_RUNTIME})
endif()
