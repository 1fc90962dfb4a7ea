/*
 * Tests the bridge's frame codec. makeFrame and encodeFrame turn a kind, a handle, a request
 * number, two numbers a and b and a payload into bytes. FrameReader takes bytes in pieces of any
 * size through feed, and next hands back whole frames, or Bad with an error text. The reader keeps
 * state between calls: bytes not yet taken out show in buffered(), and after one Bad frame it
 * refuses the rest of the stream. ntStatusOfWin32 maps Win32 error codes to status codes.
 */
#include "platform/winebridge/bridge_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace winebridge {
namespace {

// Copies the characters as bytes so that payloads compare with == against the decoded frame.
std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(BridgeCodec, FramesSurviveTheStreamCutAnywhere) {
    const BridgeFrame write = makeFrame(BridgeKind::Write, 3, 41, 0, 0, bytesOf("frame bytes"));
    const BridgeFrame ioctl = makeFrame(BridgeKind::Ioctl, 3, 42, 0x222020, 4);
    std::vector<std::uint8_t> stream = encodeFrame(write);
    const auto second = encodeFrame(ioctl);
    stream.insert(stream.end(), second.begin(), second.end());
    // Each frame has one header; the Ioctl frame has no payload, and "frame bytes" adds 11 payload
    // bytes.
    ASSERT_EQ(stream.size(), 2 * kHeaderBytes + 11);

    FrameReader reader;
    std::vector<BridgeFrame> got;
    std::string error;
    // Feeding a single byte at a time cuts the stream at every place, including inside a header. A
    // partial frame must wait for more bytes, not count as Bad, so error stays empty after every
    // byte.
    for (std::uint8_t byte : stream) {
        reader.feed({&byte, 1});
        BridgeFrame f;
        while (reader.next(f, error) == FrameReader::Result::Frame) got.push_back(f);
        ASSERT_EQ(error, "");
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header.kind, BridgeKind::Write);
    EXPECT_EQ(got[0].header.request, 41u);
    EXPECT_EQ(got[0].payload, bytesOf("frame bytes"));
    EXPECT_EQ(got[1].header.a, 0x222020u);
    EXPECT_EQ(got[1].header.b, 4u);
    // Both frames were taken out whole, so no byte is left over in the reader.
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(BridgeCodec, BadFramesAreRefusedWithWhatAndWhere) {
    auto raw = [](BridgeKind kind, std::uint32_t handle, std::uint32_t a, std::uint32_t b, const std::string& payload) {
        return encodeFrame(makeFrame(kind, handle, 1, a, b, bytesOf(payload)));
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"magic", bytesOf(std::string("ZQWX") + std::string(28, '\0')), "does not start with \"ZQWB\""},
        {"kind",
         [] {
             // Byte 8 holds the kind, so 99 is a kind the reader does not know.
             auto b = encodeFrame(makeFrame(BridgeKind::Hello, 0, 0, kBridgeVersion));
             b[8] = 99;
             return b;
         }(),
         "unknown kind 99"},
        {"reserved",
         [] {
             auto b = encodeFrame(makeFrame(BridgeKind::Hello, 0, 0, kBridgeVersion));
             // Byte 11 is the second of the two bytes that must be zero.
             b[11] = 1;
             return b;
         }(),
         "bytes 10-11 must be zero"},
        {"too long",
         [] {
             auto b = encodeFrame(makeFrame(BridgeKind::Write, 1, 1));
             // Writes a length one past kMaxPayload into the field at offset 4; the expected text
             // shows that limit as 4194304.
             bridgePut32(b.data() + 4, kMaxPayload + 1);
             return b;
         }(),
         "more than 4194304"},
        {"version", raw(BridgeKind::Hello, 0, 7, 0, ""), "Hello of version 7"},
        {"no handle", raw(BridgeKind::Create, 0, 0, 0, ""), "names no handle"},
        {"read payload", raw(BridgeKind::Read, 1, 64, 0, "x"), "carries no payload"},
        {"huge read", raw(BridgeKind::Read, 1, kMaxPayload + 1, 0, ""), "Read of 4194305 bytes"},
        {"huge output", raw(BridgeKind::Ioctl, 1, 0x222000, kMaxControlOutput + 1, ""), "output bytes"},
        {"link name", raw(BridgeKind::Link, 0, 1, 0, "ZQ71r0\\..\\x"), "letters and digits"},
        {"link op", raw(BridgeKind::Link, 0, 2, 0, "ZQ71r0"), "Link operation 2"},
        {"control text", raw(BridgeKind::Control, 0, 0, 0, std::string("status\n")), "not printable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        // A good frame first: the error names the bad one's place in the stream.
        const auto good = encodeFrame(makeFrame(BridgeKind::Close, 5, 0));
        reader.feed(good);
        reader.feed(c.bytes);
        BridgeFrame f;
        std::string error;
        ASSERT_EQ(reader.next(f, error), FrameReader::Result::Frame);
        ASSERT_EQ(reader.next(f, error), FrameReader::Result::Bad);
        EXPECT_NE(error.find("at byte 32 of the stream"), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        // The stream stays refused.
        reader.feed(good);
        // Once refused, the reader refuses even a good frame after it.
        EXPECT_EQ(reader.next(f, error), FrameReader::Result::Bad);
    }
}

TEST(BridgeCodec, EveryWin32ErrorOfTheTableMapsToItsStatusAndTheRestToUnsuccessful) {
    EXPECT_EQ(ntStatusOfWin32(0), 0u);
    EXPECT_EQ(ntStatusOfWin32(1167), 0xC000009Du);  // STATUS_DEVICE_NOT_CONNECTED
    EXPECT_EQ(ntStatusOfWin32(121), 0xC00000B5u);   // STATUS_IO_TIMEOUT
    // A code outside the table, such as 12345, falls back to kStatusUnsuccessful.
    EXPECT_EQ(ntStatusOfWin32(12345), kStatusUnsuccessful);
}

}  // namespace
}  // namespace winebridge
