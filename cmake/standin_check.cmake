# Our platform stand-ins against the real Windows headers. tools/standincheck
# (built for the build machine) writes a unit per side, user mode and kernel,
# that assigns each real function to a pointer of the type our stand-in
# declares; compiling it fails at our header's line where the two differ.
# The 64-bit build compares parameter and result types. Calling conventions
# are not compared: the stand-in declarations carry no WINAPI, which means
# nothing on Linux.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZQ_STANDINCHECK ${CMAKE_BINARY_DIR}/host/standincheck)
  add_custom_command(OUTPUT ${ZQ_STANDINCHECK}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${ZQ_HOST_CXX} -std=c++20 -O1 -Wall -Wextra -Werror ${CMAKE_SOURCE_DIR}/tools/standincheck/standincheck.cpp
            -o ${ZQ_STANDINCHECK}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/standincheck/standincheck.cpp
    COMMENT "standincheck for the build machine")

  # Differences known and left for the stand-ins to follow, each with its reason.
  set(ZQ_STANDIN_KNOWN
    --known RtlAnsiStringToUnicodeString)  # mingw-w64's source is not const; the kernel's header has PCANSI_STRING

  file(GLOB ZQ_STANDIN_USER CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/*/*.h)
  list(FILTER ZQ_STANDIN_USER EXCLUDE REGEX "^platform/nt/")
  file(GLOB ZQ_STANDIN_KERNEL CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/nt/*.h)
  foreach(side USER KERNEL)
    string(TOLOWER ${side} name)
    set(unit ${CMAKE_BINARY_DIR}/generated/standin_check_${name}.cpp)
    list(TRANSFORM ZQ_STANDIN_${side} PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE headers)
    add_custom_command(OUTPUT ${unit}
      COMMAND ${ZQ_STANDINCHECK} ${CMAKE_SOURCE_DIR} ${unit} ${ZQ_STANDIN_KNOWN} ${ZQ_STANDIN_${side}}
      DEPENDS ${ZQ_STANDINCHECK} ${headers}
      COMMENT "Stand-in declarations of platform/ (${name} mode) against the real headers")
    add_library(zq_standin_check_${name} OBJECT ${unit})
  endforeach()
  target_include_directories(zq_standin_check_kernel SYSTEM PRIVATE ${CMAKE_FIND_ROOT_PATH}/include/ddk)
  target_compile_options(zq_standin_check_kernel PRIVATE ${ZQ_KERNEL_FLAGS})
  target_compile_definitions(zq_standin_check_kernel PRIVATE ZQ_KERNEL)
endif()
