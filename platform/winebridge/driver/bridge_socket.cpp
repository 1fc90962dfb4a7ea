// The bridge driver's socket calls, through ws2_32.dll: under Wine a driver
// runs inside winedevice.exe, a user process, and may import it.
#include "platform/winebridge/driver/bridge_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace winebridge {

bool socketConnect(uint16_t port, uintptr_t& socketOut, int& error) {
    WSADATA data;
    error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        error = WSAGetLastError();
        closesocket(s);
        return false;
    }
    // Every request is a small frame that waits for its answer: send at once.
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    socketOut = static_cast<uintptr_t>(s);
    return true;
}

bool socketSendAll(uintptr_t s, const void* data, uint32_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
        const int sent = send(static_cast<SOCKET>(s), p, chunk, 0);
        if (sent <= 0) return false;
        p += sent;
        length -= static_cast<uint32_t>(sent);
    }
    return true;
}

bool socketReceiveAll(uintptr_t s, void* data, uint32_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        const int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
        const int got = recv(static_cast<SOCKET>(s), p, chunk, 0);
        if (got <= 0) return false;
        p += got;
        length -= static_cast<uint32_t>(got);
    }
    return true;
}

void socketShutdown(uintptr_t s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }

void socketClose(uintptr_t s) {
    closesocket(static_cast<SOCKET>(s));
    WSACleanup();
}

}  // namespace winebridge
