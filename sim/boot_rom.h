// The player's boot ROM: what runs while the player is switched on and no device
// code runs yet. It takes a load image from the host in writes of any size (the
// driver sends 16896-byte chunks, the recovery loader 4096-byte ones) and starts
// the device code once a whole, sound image has arrived.
//
// The load image as the ROM reads it, as 24-bit little-endian words:
//   framed:  Y0 … Y(m+2), the image bit stream shifted by one bit
//   undone:  X0 = checksum c, X1 = 512, X2 … X(m+1) = the image words w0 … w(m−1)
//            with X(k) = ((Y(k+1) & 0x7FFFFF) << 1) | (Y(k) >> 23), X0's bit 0 = Y0,
//            and c = (512 + w0 + … + w(m−1)) mod 2^24
//   image:   segments, each a 6-byte header (load address LE16, memory space code
//            × 16, word count LE16, one byte the ROM does not read) and its data
//            words (3 bytes each, 6 in memory space 3), then the end header
//            FF FF FF 00 00 00.
// The image carries no length: the ROM knows it is complete when the word after
// the end header has arrived, which is the last framed word. It checks, as the
// words arrive:
//   - Y0 holds nothing but one bit, X1 is the constant 512;
//   - every segment header names a memory space (codes 1 to 4) and a word count
//     that fits the device code RAM;
//   - the end header is FF FF FF 00 00 00 and nothing follows the image in the
//     write that completes it;
//   - the image, framing included, stays within kBootRomLoadLimit bytes;
//   - at the end: the bit shifted out past the last word is 0 and the checksum
//     word equals 512 plus the sum of the image words.
// An image whose checksum already closes at the end of a write, with the words
// at a segment boundary, but that has had no end header, is refused as missing
// its end header: the host sent a whole image without one. (A sound image whose
// running sum happens to close at a write boundary in the middle, about one
// chance in 2^25 per write, is refused the same way.)
// Any refusal discards what was received; the ROM then waits for a new image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sim {

// The device code RAM the ROM loads into: 64 Ki words of 24 bits. A load image,
// its framing included, may not be larger.
inline constexpr std::size_t kDeviceCodeRamWords = 65536;
inline constexpr std::size_t kBootRomLoadLimit = kDeviceCodeRamWords * 3;

// What the ROM loaded, for people and tests.
struct LoadedImage {
    std::size_t bytes = 0;        // the framed image as received
    std::uint32_t segments = 0;   // segment headers read
    std::uint64_t dataWords = 0;  // 24-bit data words loaded
};

class BootRom {
public:
    enum class Outcome {
        NeedMore,  // the image is not complete yet
        Start,     // a whole, sound image: start the device code (loaded())
        Refused,   // the image is damaged (problem()); what arrived is discarded
    };

    // Takes the bytes of one host write.
    Outcome take(std::span<const std::uint8_t> bytes);
    // Discards a partial image (the player was switched off or changed its mode).
    void reset();

    // Bytes of the image received so far (0 while waiting for one).
    std::size_t received() const { return received_; }
    // Why the last image was refused: what was wrong, and at which image byte.
    const std::string& problem() const { return problem_; }
    const LoadedImage& loaded() const { return loaded_; }

private:
    enum class Expect { Header0, Header1, Data, EndTail, Done };
    Outcome refuse(std::string why);
    bool undone(std::uint32_t x);  // takes X(k); false after a refusal
    bool imageWord(std::uint32_t w);

    std::size_t received_ = 0;
    std::uint8_t partial_[3] = {};
    std::size_t partialLength_ = 0;
    std::uint64_t words_ = 0;  // framed words received
    std::uint32_t lastY_ = 0;
    std::uint32_t checksum_ = 0;   // X0
    std::uint32_t sum_ = 0;        // 512 + image words, mod 2^24
    std::uint64_t imageWords_ = 0;  // image words read
    Expect expect_ = Expect::Header0;
    std::uint32_t header0_ = 0;
    std::uint64_t dataLeft_ = 0;  // data words of the current segment still to come
    std::uint64_t loadedWords_ = 0;
    std::uint32_t segments_ = 0;
    std::string problem_;
    LoadedImage loaded_;
};

}  // namespace sim
