// The bridge's byte stream as the player's side reads it from a driver under
// Wine or a test's control connection: any bytes, fed in pieces whose sizes the
// input's first byte chooses. Every frame the reader hands out must pass its
// kind's checks and encode back to the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/winebridge/bridge_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    winebridge::FrameReader reader;
    std::vector<std::uint8_t> taken;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
        winebridge::BridgeFrame frame;
        std::string error;
        winebridge::FrameReader::Result r;
        while ((r = reader.next(frame, error)) == winebridge::FrameReader::Result::Frame) {
            if (!winebridge::checkFrame(frame).empty()) std::abort();
            const auto bytes = winebridge::encodeFrame(frame);
            taken.insert(taken.end(), bytes.begin(), bytes.end());
        }
        if (r == winebridge::FrameReader::Result::Bad) {
            if (error.empty()) std::abort();
            break;
        }
    }
    // What was taken is exactly the start of the stream.
    if (taken.size() > stream.size() || !std::equal(taken.begin(), taken.end(), stream.begin())) std::abort();
    return 0;
}
