// The bridge driver's TCP connection to the player's side on 127.0.0.1. The
// socket calls live in a file of their own (bridge_socket.cpp) because
// Winsock's headers and the kernel's headers cannot be included together;
// this interface uses neither.
#pragma once
#include <stdint.h>

namespace winebridge {

// Connects to 127.0.0.1:port with Nagle's delay off. Returns false with the
// Winsock error in `error` when it cannot.
bool socketConnect(uint16_t port, uintptr_t& socket, int& error);
// Sends or receives exactly `length` bytes; false when the connection broke.
// One sender at a time; sending and receiving may run on two threads at once.
bool socketSendAll(uintptr_t socket, const void* data, uint32_t length);
bool socketReceiveAll(uintptr_t socket, void* data, uint32_t length);
// Ends both directions: a receive blocked on another thread returns false.
void socketShutdown(uintptr_t socket);
void socketClose(uintptr_t socket);

}  // namespace winebridge
