// The Linux side's codec of the bridge's frames (bridge_frame.h): whole frames
// to bytes, and a byte stream back into frames. The stream comes from outside
// (a driver under Wine, a test's control connection): every header and every
// kind's fields are checked, and a bad frame is refused with what was wrong
// and where in the stream.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/winebridge/bridge_frame.h"

namespace winebridge {

struct BridgeFrame {
    BridgeHeader header;
    std::vector<std::uint8_t> payload;
};

// The longest control command or answer, and the most output one control call may ask for.
constexpr std::uint32_t kMaxControlText = 4096;
constexpr std::uint32_t kMaxControlOutput = 64 * 1024;

std::vector<std::uint8_t> encodeFrame(const BridgeFrame& frame);
BridgeFrame makeFrame(BridgeKind kind, std::uint32_t handle, std::uint32_t request, std::uint32_t a = 0,
                      std::uint32_t b = 0, std::span<const std::uint8_t> payload = {});

// Empty when the frame's fields fit its kind; otherwise what is wrong.
std::string checkFrame(const BridgeFrame& frame);

// Cuts a byte stream into frames.
class FrameReader {
public:
    enum class Result { NeedMore, Frame, Bad };
    void feed(std::span<const std::uint8_t> bytes);
    // The next whole frame, if there is one. After Bad, `error` says what and
    // at which byte of the stream; the stream is not read further.
    Result next(BridgeFrame& frame, std::string& error);
    // Bytes received and not yet taken as frames.
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;       // first byte not yet taken
    std::uint64_t consumed_ = 0;  // stream offset of buffer_[start_]
    bool broken_ = false;
    std::string error_;
};

const char* kindName(BridgeKind kind);

}  // namespace winebridge
