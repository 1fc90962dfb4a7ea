// The bridge's wire format, between the test-fixture driver that Wine loads
// into winedevice.exe (driver/) and the player's side on Linux
// (bridge_server.h), over one TCP connection on 127.0.0.1. The same format
// carries the control channel through which a test unplugs the player or
// injects faults.
//
// A frame is a 32-byte header followed by `payload` bytes; every field is
// little-endian:
//
//   offset  size  field
//        0     4  magic "ZQWB"
//        4     4  payload length in bytes (at most kMaxPayload)
//        8     2  kind (BridgeKind)
//       10     2  zero
//       12     4  handle id: the driver's number for one open file object
//       16     4  request id: pairs a request with its Reply
//       20     4  a   (meaning per kind, below; zero where unused)
//       24     4  b
//       28     4  c
//
// Driver to player's side:
//   Hello    a = kBridgeVersion; payload = the session's token. First frame
//            of the driver's connection.
//   Create   handle, request. Answered by a Reply (a = Win32 error).
//   Close    handle. The handle's pending reads and writes are cancelled.
//   Ioctl    handle, request, a = control code, b = output bytes wanted;
//            payload = input bytes. Answered at once by a Reply whose payload
//            is the output (at most b bytes).
//   Read     handle, request, a = bytes wanted. Answered by a Reply carrying
//            the data, possibly much later; stays pending until then.
//   Write    handle, request; payload = the data. Answered by a Reply.
//   Cancel   handle, request: the request was cancelled; no Reply follows.
//   Reply    (to a Link) request, a = Win32 error.
// Player's side to driver:
//   Reply    handle, request, a = Win32 error, b = bytes moved; payload = the
//            read data or control output (exactly b bytes for those).
//   Link     request, a = 1 create / 0 delete; payload = the link's name
//            without "\\.\" ("ZQ71r0"). Answered by a Reply.
// Test to player's side (control channel, any connection whose first frame
// is a Control):
//   Control  request; payload = a command line (bridge_server.h); the first
//            one is "token TOKEN".
//   ControlReply request, a = 0 done / 1 refused; payload = the answer text.
//
// This header is shared by the kernel driver and the Linux side: it uses
// fixed-size integers and byte arrays only.
#pragma once
#include <stdint.h>

namespace winebridge {

constexpr uint32_t kBridgeVersion = 1;
constexpr uint32_t kHeaderBytes = 32;
constexpr uint8_t kMagic[4] = {'Z', 'Q', 'W', 'B'};
// Larger than any one transfer of the library or the loader (a load image is
// written in one transfer).
constexpr uint32_t kMaxPayload = 4u << 20;
// The longest link name, without "\\.\".
constexpr uint32_t kMaxLinkName = 64;
// The session's token: a secret of the one run, which every connection shows
// first, so that no other local program can act as the driver or the test.
constexpr uint32_t kMaxTokenBytes = 64;

enum class BridgeKind : uint16_t {
    Hello = 1,
    Create = 2,
    Close = 3,
    Ioctl = 4,
    Read = 5,
    Write = 6,
    Cancel = 7,
    Reply = 8,
    Link = 9,
    Control = 10,
    ControlReply = 11,
};
constexpr uint16_t kLastKind = 11;

struct BridgeHeader {
    uint32_t payload = 0;
    BridgeKind kind = BridgeKind::Hello;
    uint32_t handle = 0, request = 0;
    uint32_t a = 0, b = 0, c = 0;
};

inline void bridgePut32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t bridgeGet32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void encodeBridgeHeader(const BridgeHeader& h, uint8_t (&out)[kHeaderBytes]) {
    for (uint32_t i = 0; i < 4; ++i) out[i] = kMagic[i];
    bridgePut32(out + 4, h.payload);
    out[8] = uint8_t(uint16_t(h.kind));
    out[9] = uint8_t(uint16_t(h.kind) >> 8);
    out[10] = out[11] = 0;
    bridgePut32(out + 12, h.handle);
    bridgePut32(out + 16, h.request);
    bridgePut32(out + 20, h.a);
    bridgePut32(out + 24, h.b);
    bridgePut32(out + 28, h.c);
}

enum class HeaderCheck { Ok, BadMagic, BadKind, BadReserved, TooLong };

// Checks and decodes a header; `raw` holds kHeaderBytes.
inline HeaderCheck decodeBridgeHeader(const uint8_t* raw, BridgeHeader& h) {
    for (uint32_t i = 0; i < 4; ++i)
        if (raw[i] != kMagic[i]) return HeaderCheck::BadMagic;
    const uint16_t kind = uint16_t(raw[8] | raw[9] << 8);
    if (kind == 0 || kind > kLastKind) return HeaderCheck::BadKind;
    if (raw[10] != 0 || raw[11] != 0) return HeaderCheck::BadReserved;
    h.payload = bridgeGet32(raw + 4);
    if (h.payload > kMaxPayload) return HeaderCheck::TooLong;
    h.kind = BridgeKind(kind);
    h.handle = bridgeGet32(raw + 12);
    h.request = bridgeGet32(raw + 16);
    h.a = bridgeGet32(raw + 20);
    h.b = bridgeGet32(raw + 24);
    h.c = bridgeGet32(raw + 28);
    return HeaderCheck::Ok;
}

// The Win32 errors the player's side answers with, and the NTSTATUS the driver
// completes a request with so that Windows hands the same Win32 error back to
// the program (the kernel's status-to-error translation). Anything else
// becomes STATUS_UNSUCCESSFUL (ERROR_GEN_FAILURE).
struct ErrorMapping {
    uint32_t win32;
    uint32_t ntstatus;
};
constexpr ErrorMapping kErrorMap[] = {
    {0, 0x00000000},     // ERROR_SUCCESS                 STATUS_SUCCESS
    {2, 0xC0000034},     // ERROR_FILE_NOT_FOUND          STATUS_OBJECT_NAME_NOT_FOUND
    {21, 0xC00000A3},    // ERROR_NOT_READY               STATUS_DEVICE_NOT_READY
    {31, 0xC0000001},    // ERROR_GEN_FAILURE             STATUS_UNSUCCESSFUL
    {87, 0xC000000D},    // ERROR_INVALID_PARAMETER       STATUS_INVALID_PARAMETER
    {121, 0xC00000B5},   // ERROR_SEM_TIMEOUT             STATUS_IO_TIMEOUT
    {122, 0xC0000023},   // ERROR_INSUFFICIENT_BUFFER     STATUS_BUFFER_TOO_SMALL
    {995, 0xC0000120},   // ERROR_OPERATION_ABORTED       STATUS_CANCELLED
    {1167, 0xC000009D},  // ERROR_DEVICE_NOT_CONNECTED    STATUS_DEVICE_NOT_CONNECTED
};
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;

constexpr uint32_t ntStatusOfWin32(uint32_t win32) {
    for (const ErrorMapping& m : kErrorMap)
        if (m.win32 == win32) return m.ntstatus;
    return kStatusUnsuccessful;
}

}  // namespace winebridge
