# The Windows deliverables, all in one place: which folder builds which file.
#
#   devlib/          HvMp3.dll (and its import library libHvMp3.dll.a)
#   miniport/        hvscsi.sys
#   installhelper/   SetupAid.dll (stdcall exports, undecorated names)
#   jukeplugin/      JukeLink.dll (its exports named by JukeLink.def)
#   shellext/        droxhook.dll (exports and strings in droxhook.def and .rc)
#   formatter/       HvUsbMscFormat.exe
#   updater/         HvMp3Upgrade.exe, HvUsbMscUpgrade.exe (one source)
#   platform/ui/     the dialog framework the three programs run on
#   installhelper/inf/  hvscsi.inf, zu3diz.inf
#
# Each goes to ${ZQ_DIST_DIR} (dist/windows/<arch>/ under make windows).

set(ZQ_DIST_DIR ${CMAKE_BINARY_DIR}/dist CACHE PATH "Where the Windows deliverables are collected")

# No min/max macros from windows.h: the code uses std::min and std::max.
add_compile_definitions(NOMINMAX)
# The binaries carry their C++ runtime: they run on a Windows without mingw's DLLs.
set(ZQ_WIN_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

# The folders below the platform that use the standard library only.
add_subdirectory(protocol)
add_subdirectory(smartmedia)
add_subdirectory(fwimage)
add_subdirectory(fatlayout)
add_subdirectory(scsi)

# Every image carries its PE checksum, as Windows requires of boot-start
# drivers: tools/pechecksum, built for the build machine, writes it after
# linking (it leaves an image whose checksum the linker already wrote as it is).
find_program(ZQ_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
set(ZQ_PECHECKSUM ${CMAKE_BINARY_DIR}/host/pechecksum)
set(ZQ_PECHECKSUM_SOURCES ${CMAKE_SOURCE_DIR}/tools/pechecksum/main.cpp ${CMAKE_SOURCE_DIR}/tools/pechecksum/pe_checksum.cpp)
add_custom_command(OUTPUT ${ZQ_PECHECKSUM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${ZQ_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR} ${ZQ_PECHECKSUM_SOURCES} -o ${ZQ_PECHECKSUM}
  DEPENDS ${ZQ_PECHECKSUM_SOURCES} ${CMAKE_SOURCE_DIR}/tools/pechecksum/pe_checksum.h
  COMMENT "pechecksum for the build machine")
add_custom_target(zq_pechecksum DEPENDS ${ZQ_PECHECKSUM})
function(zq_pe_checksum target)
  add_dependencies(${target} zq_pechecksum)
  add_custom_command(TARGET ${target} POST_BUILD COMMAND ${ZQ_PECHECKSUM} $<TARGET_FILE:${target}> VERBATIM)
endfunction()

function(zq_deliverable target)
  zq_pe_checksum(${target})
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${ZQ_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${ZQ_DIST_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${ZQ_DIST_DIR}
    PREFIX "")
  target_link_options(${target} PRIVATE ${ZQ_WIN_STATIC_RUNTIME})
endfunction()

# HvMp3.dll: the device access library, its exports named by HvMp3.def.
file(GLOB HVMP3_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/devlib/*.cpp)
add_library(HvMp3 SHARED ${HVMP3_SOURCES} ${CMAKE_SOURCE_DIR}/devlib/HvMp3.def)
target_link_libraries(HvMp3 PUBLIC zq_protocol PRIVATE zq_smartmedia zq_fwimage zq_fatlayout)
zq_deliverable(HvMp3)

# The drive locators and volume release, compiled into each user; the firmware
# file set configuration shared by the programs and the plug-in.
add_library(zq_drivelocate OBJECT
  ${CMAKE_SOURCE_DIR}/drivelocate/volume_release.cpp
  ${CMAKE_SOURCE_DIR}/drivelocate/drive_locator.cpp
  ${CMAKE_SOURCE_DIR}/drivelocate/drive_slots.cpp)
target_link_libraries(zq_drivelocate PUBLIC zq_protocol zq_scsi)
add_library(zq_fileset STATIC ${CMAKE_SOURCE_DIR}/formatter/fileset.cpp)
target_link_libraries(zq_fileset PUBLIC zq_protocol)

# SetupAid.dll: the installer helper. Its exports are stdcall; --kill-at drops
# the 32-bit "@n" decorations so that a script finds them by their plain names.
file(GLOB SETUPAID_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/installhelper/*.cpp)
add_library(SetupAid SHARED ${SETUPAID_SOURCES})
target_link_libraries(SetupAid PRIVATE setupapi)
target_link_options(SetupAid PRIVATE -Wl,--kill-at)
zq_deliverable(SetupAid)

# The suite's INF files go beside the binaries.
file(GLOB ZQ_INF_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/installhelper/inf/*.inf)
add_custom_target(zq_inf_files ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZQ_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZQ_INF_FILES} ${ZQ_DIST_DIR}
  DEPENDS ${ZQ_INF_FILES})

# JukeLink.dll: the jukebox host's plug-in, a DLL on its own: the host's
# interface library (the base classes' own functions) is linked in.
add_library(JukeLink SHARED
  ${CMAKE_SOURCE_DIR}/jukeplugin/jukelink.cpp
  ${CMAKE_SOURCE_DIR}/jukeplugin/jukelink_tree.cpp
  ${CMAKE_SOURCE_DIR}/platform/jukehost/portable_device.cpp
  ${CMAKE_SOURCE_DIR}/jukeplugin/JukeLink.def
  $<TARGET_OBJECTS:zq_drivelocate>)
target_link_libraries(JukeLink PRIVATE zq_fileset zq_protocol zq_scsi setupapi)
zq_deliverable(JukeLink)

# droxhook.dll: the Explorer drive menu extension, an in-process COM server;
# its string table is a resource of its own image (droxhook.rc).
enable_language(RC)
add_library(droxhook SHARED
  ${CMAKE_SOURCE_DIR}/shellext/droxhook.cpp
  ${CMAKE_SOURCE_DIR}/shellext/strings.cpp
  ${CMAKE_SOURCE_DIR}/shellext/droxhook.def
  ${CMAKE_SOURCE_DIR}/shellext/droxhook.rc
  $<TARGET_OBJECTS:zq_drivelocate>)
target_link_libraries(droxhook PRIVATE zq_fileset zq_protocol zq_scsi setupapi ole32 uuid)
# The .def names the stdcall entries plainly; on x86 the linker maps them to
# their decorated symbols, as asked (no warning).
target_link_options(droxhook PRIVATE -Wl,--enable-stdcall-fixup)
zq_deliverable(droxhook)

# The dialog framework over the real window manager (user32 and comctl32), and
# the three dialog programs on it, GUI-subsystem executables.
add_library(zq_ui_win32 STATIC
  ${CMAKE_SOURCE_DIR}/platform/ui/afxwin_common.cpp
  ${CMAKE_SOURCE_DIR}/platform/ui/afxwin_win32.cpp
  ${CMAKE_SOURCE_DIR}/platform/ui/dialog_template.cpp)
target_link_libraries(zq_ui_win32 PUBLIC comctl32)

# The updaters' logic and the loader dialog, shared by the three programs.
add_library(zq_updater_win STATIC
  ${CMAKE_SOURCE_DIR}/updater/strings.cpp
  ${CMAKE_SOURCE_DIR}/updater/messages.cpp
  ${CMAKE_SOURCE_DIR}/updater/file_read.cpp
  ${CMAKE_SOURCE_DIR}/updater/recovery_loader.cpp
  ${CMAKE_SOURCE_DIR}/updater/update_dialog.cpp
  ${CMAKE_SOURCE_DIR}/updater/version_details.cpp
  ${CMAKE_SOURCE_DIR}/updater/window_view.cpp
  ${CMAKE_SOURCE_DIR}/updater/loader_dialog.cpp)
target_link_libraries(zq_updater_win PUBLIC HvMp3 zq_fileset zq_fwimage zq_ui_win32)

function(zq_program target)
  add_executable(${target} WIN32 ${ARGN} $<TARGET_OBJECTS:zq_drivelocate>)
  target_link_libraries(${target} PRIVATE zq_updater_win zq_scsi setupapi)
  zq_deliverable(${target})
endfunction()

# HvUsbMscFormat.exe: the formatter, with its recovery page and the loader.
zq_program(HvUsbMscFormat
  ${CMAKE_SOURCE_DIR}/formatter/winmain.cpp
  ${CMAKE_SOURCE_DIR}/formatter/resources.cpp
  ${CMAKE_SOURCE_DIR}/formatter/format_app.cpp
  ${CMAKE_SOURCE_DIR}/formatter/format_sheet.cpp
  ${CMAKE_SOURCE_DIR}/formatter/media_format_page.cpp
  ${CMAKE_SOURCE_DIR}/formatter/recovery_page.cpp
  ${CMAKE_SOURCE_DIR}/formatter/drive_parameters.cpp
  ${CMAKE_SOURCE_DIR}/formatter/format_layout.cpp)
target_link_libraries(HvUsbMscFormat PRIVATE zq_fatlayout)

# HvMp3Upgrade.exe and HvUsbMscUpgrade.exe: one source; the file's name says
# which program runs.
add_library(zq_updater_programs_win OBJECT
  ${CMAKE_SOURCE_DIR}/updater/winmain.cpp
  ${CMAKE_SOURCE_DIR}/updater/resources.cpp
  ${CMAKE_SOURCE_DIR}/updater/update_app.cpp)
target_link_libraries(zq_updater_programs_win PUBLIC zq_updater_win)
zq_program(HvMp3Upgrade $<TARGET_OBJECTS:zq_updater_programs_win>)
zq_program(HvUsbMscUpgrade $<TARGET_OBJECTS:zq_updater_programs_win>)

# hvscsi.sys: the SCSI miniport driver, a native image that imports only the
# SCSI port driver and the kernel. Kernel code has no C++ exceptions or RTTI
# and no C++ runtime library; memset, memcpy and the like come from the kernel,
# the rest from miniport/kernel_runtime_windows.cpp.
set(ZQ_SCSIPORT_DEF ${CMAKE_BINARY_DIR}/scsiport.def)
file(READ ${CMAKE_SOURCE_DIR}/miniport/scsiport.def ZQ_SCSIPORT_EXPORTS)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  string(REGEX REPLACE "@[0-9]+" "" ZQ_SCSIPORT_EXPORTS "${ZQ_SCSIPORT_EXPORTS}")
endif()
file(WRITE ${ZQ_SCSIPORT_DEF} "${ZQ_SCSIPORT_EXPORTS}")
set(ZQ_SCSIPORT_LIB ${CMAKE_BINARY_DIR}/libscsiport.a)
add_custom_command(OUTPUT ${ZQ_SCSIPORT_LIB}
  COMMAND ${CMAKE_DLLTOOL} -k -d ${ZQ_SCSIPORT_DEF} -l ${ZQ_SCSIPORT_LIB}
  DEPENDS ${ZQ_SCSIPORT_DEF} ${CMAKE_SOURCE_DIR}/miniport/scsiport.def
  COMMENT "ScsiPort import library")
add_custom_target(zq_scsiport_lib DEPENDS ${ZQ_SCSIPORT_LIB})

set(ZQ_KERNEL_FLAGS -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-stack-protector
    -mno-stack-arg-probe -fno-threadsafe-statics)
file(GLOB HVSCSI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/miniport/*.cpp)
add_library(hvscsi_kernel_objects OBJECT ${HVSCSI_SOURCES})
target_include_directories(hvscsi_kernel_objects SYSTEM PRIVATE ${CMAKE_FIND_ROOT_PATH}/include/ddk)
target_compile_options(hvscsi_kernel_objects PRIVATE ${ZQ_KERNEL_FLAGS})
target_compile_definitions(hvscsi_kernel_objects PRIVATE ZQ_KERNEL)
target_link_libraries(hvscsi_kernel_objects PRIVATE zq_protocol zq_scsi)
# The shared flash format and boot image code, compiled again with the kernel's flags.
add_library(hvscsi_kernel_media OBJECT
  ${CMAKE_SOURCE_DIR}/fwimage/image.cpp
  ${CMAKE_SOURCE_DIR}/fwimage/boot_transform.cpp
  ${CMAKE_SOURCE_DIR}/fwimage/srecord_convert.cpp
  ${CMAKE_SOURCE_DIR}/fwimage/srecord_reader.cpp
  ${CMAKE_SOURCE_DIR}/fwimage/raw_image.cpp
  ${CMAKE_SOURCE_DIR}/smartmedia/ecc.cpp
  ${CMAKE_SOURCE_DIR}/smartmedia/block_address.cpp
  ${CMAKE_SOURCE_DIR}/smartmedia/spare.cpp
  ${CMAKE_SOURCE_DIR}/smartmedia/claim.cpp
  ${CMAKE_SOURCE_DIR}/smartmedia/cis.cpp)
target_compile_options(hvscsi_kernel_media PRIVATE ${ZQ_KERNEL_FLAGS})
target_compile_definitions(hvscsi_kernel_media PRIVATE ZQ_KERNEL)
target_link_libraries(hvscsi_kernel_media PRIVATE zq_protocol)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZQ_DRIVER_ENTRY DriverEntry)
else()
  set(ZQ_DRIVER_ENTRY _DriverEntry@8)
endif()
add_executable(hvscsi $<TARGET_OBJECTS:hvscsi_kernel_objects> $<TARGET_OBJECTS:hvscsi_kernel_media>)
add_dependencies(hvscsi zq_scsiport_lib)
set_target_properties(hvscsi PROPERTIES SUFFIX ".sys" RUNTIME_OUTPUT_DIRECTORY ${ZQ_DIST_DIR})
target_link_options(hvscsi PRIVATE -nostdlib -shared -Wl,--exclude-all-symbols -Wl,--subsystem,native -Wl,--entry,${ZQ_DRIVER_ENTRY}
  -Wl,--image-base,0x10000 -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000)
target_link_libraries(hvscsi PRIVATE ${ZQ_SCSIPORT_LIB} ntoskrnl hal gcc)
zq_pe_checksum(hvscsi)

# Each stand-in declaration of platform/ checked against the real headers.
include(${CMAKE_SOURCE_DIR}/cmake/standin_check.cmake)

# The tests that run under Wine (make test, x64): a GoogleTest runner
# cross-built from Debian's googletest sources.
option(ZQ_WINE_TESTS "Build the runner of the Wine tests" OFF)
if(ZQ_WINE_TESTS)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The export list of HvMp3.def as a table the runner checks the DLL against.
  file(STRINGS ${CMAKE_SOURCE_DIR}/devlib/HvMp3.def ZQ_DEF_LINES REGEX "^    [A-Za-z]")
  set(ZQ_EXPORT_TABLE "")
  foreach(line ${ZQ_DEF_LINES})
    string(STRIP "${line}" name)
    string(APPEND ZQ_EXPORT_TABLE "    \"${name}\",\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/generated/tests/windows/hvmp3_exports.h
    "// Generated from devlib/HvMp3.def.\n#pragma once\ninline constexpr const char* kHvMp3Exports[] = {\n${ZQ_EXPORT_TABLE}};\n")
  add_executable(zq_wine_tests
    ${CMAKE_SOURCE_DIR}/tests/windows/hvmp3_wine_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/windows/plugins_wine_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/windows/droxhook_wine_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/windows/setupaid_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/windows/volume_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/windows/pechecksum_test.cpp
    $<TARGET_OBJECTS:zq_drivelocate>)
  add_dependencies(zq_wine_tests SetupAid JukeLink droxhook zqnull zq_inf_files)
  target_include_directories(zq_wine_tests PRIVATE ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(zq_wine_tests PRIVATE HvMp3 gtest_main zq_protocol zq_scsi setupapi imagehlp ole32 uuid)
  target_link_options(zq_wine_tests PRIVATE ${ZQ_WIN_STATIC_RUNTIME})
  add_subdirectory(tests/windows/fixture_driver)  # zqnull.sys, the filter driver SetupAid's tests install
  # Waits for a program's first dialog on a Wine desktop (run_program_shots.sh).
  add_executable(zq_wait_window ${CMAKE_SOURCE_DIR}/tests/windows/wait_window.cpp)
  target_link_options(zq_wait_window PRIVATE ${ZQ_WIN_STATIC_RUNTIME})
endif()

# The bridge to the simulated player under Wine (test fixtures, not shipped).
include(${CMAKE_SOURCE_DIR}/platform/winebridge/windows.cmake)
