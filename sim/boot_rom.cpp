/*
 * Checks a load image as it streams in. take() gathers bytes into 24-bit little-endian framed
 * words Y and rebuilds each unshifted word X from the current and previous Y. undone() treats X0
 * as the checksum, requires X1 to be 512, and adds each later word to a running sum before
 * imageWord() steps the segment parser through Header0, Header1, Data, EndTail and Done. State
 * persists between writes, so an image may be split at any byte. Each refusal goes through
 * refuse(), which stores the reason and calls reset(), so the next write begins a new image.
 */
#include "sim/boot_rom.h"

#include <cstdio>

namespace sim {

namespace {

constexpr std::uint32_t kMask24 = 0xFFFFFF;
constexpr std::uint32_t kLow23 = 0x7FFFFF;
constexpr std::uint32_t kBootConstant = 512;
constexpr std::uint32_t kEndHeaderWord0 = 0xFFFFFF;
constexpr std::uint32_t kEndHeaderWord1 = 0x000000;
constexpr std::size_t kFramingBytes = 9;     // the checksum word, the constant and the shifted-out bit
constexpr std::size_t kEndHeaderWords = 2;
constexpr std::uint8_t kSpaceWithDoubleWords = 0x30;  // memory space 3 holds 6-byte words

// The header's space byte is the memory space code times 16, so 0x10 to 0x40 are codes 1 to 4.
bool knownSpace(std::uint8_t space) { return space == 0x10 || space == 0x20 || space == 0x30 || space == 0x40; }

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    // %0*X takes its width from digits; hex(512, 6) gives 0x000200.
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

}  // namespace

// Leaves problem_ and loaded_ alone, so problem() and loaded() still describe the last image after
// a refusal or a start.
void BootRom::reset() {
    received_ = 0;
    partialLength_ = 0;
    words_ = 0;
    lastY_ = 0;
    checksum_ = 0;
    sum_ = 0;
    imageWords_ = 0;
    expect_ = Expect::Header0;
    header0_ = 0;
    dataLeft_ = 0;
    loadedWords_ = 0;
    segments_ = 0;
}

BootRom::Outcome BootRom::refuse(std::string why) {
    problem_ = std::move(why);
    reset();
    return Outcome::Refused;
}

BootRom::Outcome BootRom::take(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Done is only reached inside this write, because a completed write resets at its end. The
        // count covers this byte and every byte after it.
        if (expect_ == Expect::Done)
            return refuse(std::to_string(bytes.size() - i) +
                          " bytes follow the end of the load image in the write that completes it");
        // Checked before the byte is stored, so received_ never passes the limit; byte 196609 of
        // an image is the one refused.
        if (received_ >= kBootRomLoadLimit)
            return refuse("the load image grows past " + std::to_string(kBootRomLoadLimit) +
                          " bytes, the size of the device code RAM");
        partial_[partialLength_++] = bytes[i];
        ++received_;
        // Bytes wait in partial_ until three have arrived, so a word split across two writes is
        // joined on the second.
        if (partialLength_ < 3) continue;
        partialLength_ = 0;
        // Little-endian: the bytes 01 02 03 give 0x030201.
        const std::uint32_t y =
            std::uint32_t(partial_[0]) | std::uint32_t(partial_[1]) << 8 | std::uint32_t(partial_[2]) << 16;
        if (words_ == 0) {
            // Y0 may hold only its bit 0, which becomes X0's bit 0: 0x000001 passes, 0x000002 is
            // refused.
            if (y >> 1 != 0) return refuse("the first word " + hex(y, 6) + " holds more than the one shifted-out bit");
        } else {
            // X(k) for k = words_ - 1: its bit 0 is the top bit of the word before.
            const std::uint32_t low = words_ == 1 ? (lastY_ & 1) : (lastY_ >> 23);
            if (!undone(((y & kLow23) << 1) | low)) return Outcome::Refused;
            if (expect_ == Expect::Done) {
                // y is the last framed word: nothing may be shifted in from past the image.
                if (y >> 23 != 0) return refuse("the bit after the image's last word is set");
                // sum_ holds 512 plus every image word, headers and end header included, so the
                // comparison is made only once the last word is in.
                if (checksum_ != sum_)
                    return refuse("checksum word " + hex(checksum_, 6) + " does not match the image (" +
                                  hex(sum_, 6) + ")");
            }
        }
        lastY_ = y;
        ++words_;
    }
    if (expect_ == Expect::Done) {
        // Recorded before reset(), which clears the counters it copies.
        loaded_ = {received_, segments_, loadedWords_};
        reset();
        return Outcome::Start;
    }
    // The host has sent a whole image by its checksum, but no end header closed it.
    if (partialLength_ == 0 && expect_ == Expect::Header0 && imageWords_ > 0 && lastY_ >> 23 == 0 &&
        checksum_ == sum_)
        return refuse("the checksum closes the image at image byte " + std::to_string(imageWords_ * 3) +
                      ", but no end header FF FF FF 00 00 00 came before");
    return Outcome::NeedMore;
}

bool BootRom::undone(std::uint32_t x) {
    // take() calls this only once words_ is at least 1, so k is the index of X and never wraps.
    const std::uint64_t k = words_ - 1;
    if (k == 0) {
        checksum_ = x;
        return true;
    }
    if (k == 1) {
        if (x != kBootConstant) {
            refuse("the second word is " + hex(x, 6) + ", not the boot constant 512: this is no load image");
            return false;
        }
        sum_ = kBootConstant;
        return true;
    }
    // The sum wraps at 24 bits: 0xFFFFFF + 2 gives 0x000001.
    sum_ = (sum_ + x) & kMask24;
    return imageWord(x);
}

bool BootRom::imageWord(std::uint32_t w) {
    // imageWords_ is not yet advanced, so this is the byte offset of w within the image.
    const std::string where = "image byte " + std::to_string(imageWords_ * 3);
    switch (expect_) {
        case Expect::Header0: {
            // A segment header cannot start with 0xFFFFFF, because its space byte 0xFF names no
            // space, so this word can only open the end header.
            if (w == kEndHeaderWord0) {
                expect_ = Expect::EndTail;
                break;
            }
            // The space byte is the header's third byte, bits 16 to 23 of the first header word.
            const auto space = std::uint8_t(w >> 16);
            if (!knownSpace(space)) {
                refuse("segment " + std::to_string(segments_ + 1) + " at " + where + ": memory space byte " +
                       hex(space, 2) + " names no memory");
                return false;
            }
            header0_ = w;
            expect_ = Expect::Header1;
            break;
        }
        case Expect::Header1: {
            // The count is the header's bytes 3 and 4; its top byte is the one the ROM does not
            // read.
            const std::uint32_t count = w & 0xFFFF;
            // In space 3 each word is 6 bytes, so it counts as two 24-bit words: a count of 100
            // there loads 200.
            const std::uint64_t words =
                std::uint64_t(count) * (std::uint8_t(header0_ >> 16) == kSpaceWithDoubleWords ? 2 : 1);
            // The segment's data and the end header after it must still fit.
            const std::uint64_t framedEnd = (imageWords_ + 1 + words + kEndHeaderWords) * 3 + kFramingBytes;
            if (framedEnd > kBootRomLoadLimit) {
                // imageWords_ * 3 - 3 is the offset of the first header word, where the segment
                // begins.
                refuse("segment " + std::to_string(segments_ + 1) + " header at image byte " +
                       std::to_string(imageWords_ * 3 - 3) + " announces " + std::to_string(count) +
                       " words, more than the device code RAM holds");
                return false;
            }
            ++segments_;
            loadedWords_ += words;
            dataLeft_ = words;
            // A segment with a count of 0 goes straight back to waiting for the next header.
            expect_ = words ? Expect::Data : Expect::Header0;
            break;
        }
        case Expect::Data:
            // dataLeft_ is at least 1 here, because a count of 0 never enters Data.
            if (--dataLeft_ == 0) expect_ = Expect::Header0;
            break;
        case Expect::EndTail:
            if (w != kEndHeaderWord1) {
                refuse("the end header FF FF FF at image byte " + std::to_string(imageWords_ * 3 - 3) +
                       " is followed by " + hex(w, 6) + ", not 00 00 00");
                return false;
            }
            expect_ = Expect::Done;
            break;
        case Expect::Done: break;  // take() refuses anything after the image
    }
    ++imageWords_;
    return true;
}

}  // namespace sim
