/*
 * Turns bridge frames into bytes and cuts an incoming byte stream back into checked frames.
 * encodeFrame writes a header and the payload into one vector, taking the header's length from the
 * payload itself, and makeFrame builds the frame to pass it. FrameReader collects bytes through
 * feed, and next works in three steps: it decodes a header with decodeBridgeHeader, waits until
 * the whole payload is buffered, then runs checkFrame for the kind's own rules. The first bad
 * frame leaves the reader broken, so each later next returns the same error with the stream offset
 * where it happened.
 */
#include "platform/winebridge/bridge_codec.h"

#include <algorithm>

namespace winebridge {

// A value outside the enumerators matches no case and falls through the switch to "?".
const char* kindName(BridgeKind kind) {
    switch (kind) {
        case BridgeKind::Hello: return "Hello";
        case BridgeKind::Create: return "Create";
        case BridgeKind::Close: return "Close";
        case BridgeKind::Ioctl: return "Ioctl";
        case BridgeKind::Read: return "Read";
        case BridgeKind::Write: return "Write";
        case BridgeKind::Cancel: return "Cancel";
        case BridgeKind::Reply: return "Reply";
        case BridgeKind::Link: return "Link";
        case BridgeKind::Control: return "Control";
        case BridgeKind::ControlReply: return "ControlReply";
    }
    return "?";
}

std::vector<std::uint8_t> encodeFrame(const BridgeFrame& frame) {
    BridgeHeader h = frame.header;
    // The header's length field is overwritten from the payload, so a stale or zero count in the
    // caller's header never reaches the wire; a 5-byte payload always gets 5 here.
    h.payload = static_cast<std::uint32_t>(frame.payload.size());
    // Sized once: header, then payload (a vector grown by insert after the
    // header draws a false array-bounds warning from GCC 12 at -O3).
    std::uint8_t raw[kHeaderBytes];
    encodeBridgeHeader(h, raw);
    // One allocation of exactly kHeaderBytes plus the payload size: the header fills the first 32
    // bytes and the payload the rest.
    std::vector<std::uint8_t> out(kHeaderBytes + frame.payload.size());
    std::copy(raw, raw + kHeaderBytes, out.begin());
    std::copy(frame.payload.begin(), frame.payload.end(), out.begin() + kHeaderBytes);
    return out;
}

// Fills every header field except c, which keeps its default of zero. The payload bytes are
// copied, so the frame does not refer to the caller's buffer.
BridgeFrame makeFrame(BridgeKind kind, std::uint32_t handle, std::uint32_t request, std::uint32_t a, std::uint32_t b,
                      std::span<const std::uint8_t> payload) {
    BridgeFrame f;
    f.header.kind = kind;
    f.header.handle = handle;
    f.header.request = request;
    f.header.a = a;
    f.header.b = b;
    f.header.payload = static_cast<std::uint32_t>(payload.size());
    f.payload.assign(payload.begin(), payload.end());
    return f;
}

namespace {

// A link name is 1 to kMaxLinkName bytes of ASCII letters and digits only, so separators such as a
// backslash, a dot or a space are refused.
bool linkNameOk(std::span<const std::uint8_t> name) {
    if (name.empty() || name.size() > kMaxLinkName) return false;
    return std::ranges::all_of(name, [](std::uint8_t ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    });
}

// Accepts printable ASCII from space (0x20) to tilde; tab, newline and any byte of 0x7F or above
// fail. An empty span passes.
bool textOk(std::span<const std::uint8_t> text) {
    return std::ranges::all_of(text, [](std::uint8_t ch) { return ch >= 0x20 && ch < 0x7F; });
}

}  // namespace

// Checks the length first and then the rules of the frame's kind. The first problem found is
// returned as text, and an empty string means the frame is acceptable.
std::string checkFrame(const BridgeFrame& f) {
    const BridgeHeader& h = f.header;
    const std::size_t n = f.payload.size();
    // A frame built by hand may carry a header count unlike its vector. Frames from FrameReader
    // always match, since it copies exactly h.payload bytes.
    if (n != h.payload)
        return "payload length " + std::to_string(n) + " differs from the header's " + std::to_string(h.payload);
    // Used for kinds that carry no payload: it is empty when n is 0, otherwise a complaint naming
    // the kind.
    auto noPayload = [&]() -> std::string {
        return n == 0 ? ""
                      : std::string(kindName(h.kind)) + " carries no payload, this one has " + std::to_string(n) +
                            " bytes";
    };
    switch (h.kind) {
        case BridgeKind::Hello:
            // The version must match exactly; no range of versions is accepted.
            if (h.a != kBridgeVersion)
                return "Hello of version " + std::to_string(h.a) + ", this side speaks " +
                       std::to_string(kBridgeVersion);
            // The token may be at most kMaxTokenBytes printable characters. An empty token passes
            // this check and is judged by whoever compares it.
            if (n > kMaxTokenBytes || !textOk(f.payload))
                return "Hello's token must be at most 64 printable characters";
            return "";
        case BridgeKind::Create:
        case BridgeKind::Close:
        case BridgeKind::Cancel:
            // Handle 0 is refused only for these three kinds; Ioctl, Read and Write do not check
            // the handle here.
            if (h.handle == 0) return std::string(kindName(h.kind)) + " names no handle (0)";
            return noPayload();
        case BridgeKind::Ioctl:
            // b is the output size asked for. Both b and the input payload are capped at
            // kMaxControlOutput (64 KiB), so b = 65537 is refused.
            if (h.b > kMaxControlOutput)
                return "Ioctl asks for " + std::to_string(h.b) + " output bytes, more than " +
                       std::to_string(kMaxControlOutput);
            if (n > kMaxControlOutput)
                return "Ioctl input of " + std::to_string(n) + " bytes, more than " + std::to_string(kMaxControlOutput);
            return "";
        case BridgeKind::Read:
            // a is the byte count wanted. It is capped at kMaxPayload, like any payload, so the
            // answer fits in one frame.
            if (h.a > kMaxPayload)
                return "Read of " + std::to_string(h.a) + " bytes, more than " + std::to_string(kMaxPayload);
            return noPayload();
        // Write and Reply payloads are bounded only by kMaxPayload, which decodeBridgeHeader
        // already enforces for frames read from a stream.
        case BridgeKind::Write: return "";
        case BridgeKind::Reply: return "";
        case BridgeKind::Link:
            // a selects the operation: 0 deletes and 1 creates. Any other value is refused before
            // the name is looked at.
            if (h.a > 1) return "Link operation " + std::to_string(h.a) + " (0 delete, 1 create)";
            if (!linkNameOk(f.payload)) return "Link name must be 1 to 64 letters and digits";
            return "";
        case BridgeKind::Control:
        case BridgeKind::ControlReply:
            // Control and ControlReply text is capped at kMaxControlText (4096) and must be
            // printable, so it can hold no line breaks.
            if (n > kMaxControlText)
                return std::string(kindName(h.kind)) + " text of " + std::to_string(n) + " bytes, more than " +
                       std::to_string(kMaxControlText);
            if (!textOk(f.payload))
                return std::string(kindName(h.kind)) + " text holds a byte that is not printable ASCII";
            return "";
    }
    // Reached only for a kind value outside the enumerators, which decodeBridgeHeader already
    // refuses for frames read from a stream.
    return "unknown kind";
}

// Bytes fed after the reader broke are ignored. Before appending, consumed bytes are dropped: the
// whole buffer when everything was taken, or the taken prefix once it passes 1 MiB. This stops a
// long stream from growing the vector forever, and unread bytes keep their order.
void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    if (broken_) return;
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > (1u << 20)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// While the header or the payload is incomplete, this returns NeedMore without touching frame or
// error, so the caller can feed more and call again. On Frame, start_ and consumed_ move past the
// frame.
FrameReader::Result FrameReader::next(BridgeFrame& frame, std::string& error) {
    if (broken_) {
        error = error_;
        return Result::Bad;
    }
    if (buffered() < kHeaderBytes) return Result::NeedMore;
    const std::uint8_t* raw = buffer_.data() + start_;
    BridgeHeader h;
    // Marks the reader broken and keeps the message, so later calls return Bad with the same text.
    // consumed_ is the offset of this frame's first byte: 96 when three frames with empty payloads
    // came before it.
    auto fail = [&](const std::string& what) {
        broken_ = true;
        error_ = "bridge frame at byte " + std::to_string(consumed_) + " of the stream: " + what;
        error = error_;
        return Result::Bad;
    };
    switch (decodeBridgeHeader(raw, h)) {
        case HeaderCheck::Ok: break;
        case HeaderCheck::BadMagic: return fail("does not start with \"ZQWB\"");
        // The kind is read again from bytes 8-9 to show the refused value, because
        // decodeBridgeHeader returns before filling h.kind.
        case HeaderCheck::BadKind: return fail("unknown kind " + std::to_string(raw[8] | raw[9] << 8));
        case HeaderCheck::BadReserved: return fail("bytes 10-11 must be zero");
        case HeaderCheck::TooLong:
            return fail("payload of " + std::to_string(bridgeGet32(raw + 4)) + " bytes, more than " +
                        std::to_string(kMaxPayload));
    }
    // The header stays in the buffer until the whole payload has arrived. start_ does not move, so
    // the next call decodes the same header again.
    if (buffered() < kHeaderBytes + std::size_t(h.payload)) return Result::NeedMore;
    frame.header = h;
    frame.payload.assign(raw + kHeaderBytes, raw + kHeaderBytes + h.payload);
    // A frame that breaks its kind's rules breaks the stream just as a bad header does, and its
    // bytes are not consumed.
    if (std::string why = checkFrame(frame); !why.empty()) return fail(std::string(kindName(h.kind)) + ": " + why);
    start_ += kHeaderBytes + h.payload;
    consumed_ += kHeaderBytes + h.payload;
    return Result::Frame;
}

}  // namespace winebridge
