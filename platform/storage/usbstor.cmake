# The USB mass-storage class driver stand-in, part of the platform library.
target_sources(zq_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/usbstor.cpp)
