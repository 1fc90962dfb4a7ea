// The player's boot ROM: load images built from real S-record files as the
// driver (16896-byte writes, normal link) and the recovery loader (4096-byte
// writes, recovery mode) send them, and images damaged in each way the ROM
// checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fwimage/boot_transform.h"
#include "fwimage/image.h"
#include "fwimage/sample.h"
#include "fwimage/srecord_convert.h"
#include "protocol/wire.h"
#include "sim/boot_rom.h"
#include "sim/player.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = sim::HostTransfer::Status;

constexpr std::size_t kDriverChunk = 16896;
constexpr std::size_t kLoaderChunk = 4096;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string sampleText(std::size_t dataBytes, char spaceDigit = '1', std::uint32_t seed = 7) {
    return fw::MakeSampleSRecord(seed, dataBytes, {}, spaceDigit);
}

// The image the driver builds (zeroed buffer) or the recovery loader builds
// (buffer filled with 0x30, which stays in each header's last byte).
Bytes soundImage(const std::string& text, bool loader) {
    fw::BootImageOptions o;
    if (loader) o = {.fill = 0x30, .unknownSpace = fw::SegmentOptions::UnknownSpace::FromLoadAddress};
    fw::Image image;
    EXPECT_EQ(fw::BuildBootImage(bytesOf(text), text.size() * 3, o, &image), fw::ImageError::None);
    return image.bytes;
}

// The segments of a text, before the end header and the framing.
Bytes segmentsOf(const std::string& text) {
    Bytes out(text.size() * 3);
    std::size_t n = 0;
    EXPECT_TRUE(fw::ConvertSRecords(bytesOf(text), out, &n));
    out.resize(n);
    return out;
}

Bytes withEndHeader(Bytes segments) {
    segments.insert(segments.end(), std::begin(fw::kEndHeader), std::end(fw::kEndHeader));
    return segments;
}

// The boot transform over an image put together by hand.
Bytes framed(Bytes image) {
    const std::size_t length = image.size();
    image.resize(fw::BootImageLength(length));
    std::size_t n = 0;
    EXPECT_TRUE(fw::FinishBootImage(image, length, &n));
    image.resize(n);
    return image;
}

// Sends the image in writes of `chunk` bytes; returns the 1-based number of the
// first write that failed, or 0 when every write went through.
std::size_t send(sim::Player& p, const Bytes& image, std::size_t chunk) {
    for (std::size_t at = 0, n = 1; at < image.size(); at += chunk, ++n) {
        const std::size_t len = std::min(chunk, image.size() - at);
        const sim::HostTransfer t = p.hostWrite(std::span(image).subspan(at, len));
        if (t.status != Status::Done) return n;
        EXPECT_EQ(t.bytes, len);
    }
    return 0;
}

std::size_t chunks(const Bytes& image, std::size_t chunk) { return (image.size() + chunk - 1) / chunk; }

struct Listened {
    std::vector<bool> heard;
};

std::shared_ptr<sim::Player> playerInBootRom(bool recovery, Listened* listened) {
    std::shared_ptr<sim::Player> p = sim::Player::makeFresh(7, {}, {});
    if (recovery)
        p->setMode(sim::PlayerMode::Recovery);
    else
        p->powerOnIntoBootRom();
    p->addDeviceCodeListener([listened](bool running) { listened->heard.push_back(running); });
    return p;
}

TEST(BootRom, SoundImagesStartTheDeviceCode) {
    struct Case {
        const char* what;
        std::size_t chunk;
        bool recovery, loaderImage;
        char space;
    } cases[] = {
        {"driver download, normal link", kDriverChunk, false, false, '1'},
        {"driver download, 6-byte words", kDriverChunk, false, false, '3'},
        {"recovery loader", kLoaderChunk, true, true, '2'},
        {"recovery loader, 6-byte words", kLoaderChunk, true, true, '3'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listened listened;
        auto p = playerInBootRom(c.recovery, &listened);
        EXPECT_EQ(p->bootState(), sim::BootState::WaitingForImage);
        EXPECT_FALSE(p->deviceCodeRunning());
        const std::size_t dataBytes = 40002;  // whole 3- and 6-byte words
        const Bytes image = soundImage(sampleText(dataBytes, c.space), c.loaderImage);
        ASSERT_GT(chunks(image, c.chunk), 2u);

        // Every write but the last leaves the ROM receiving.
        const Bytes head(image.begin(), image.end() - 1);
        ASSERT_EQ(send(*p, head, c.chunk), 0u) << p->lastProtocolError();
        EXPECT_EQ(p->bootState(), sim::BootState::ReceivingImage);
        EXPECT_TRUE(listened.heard.empty());
        ASSERT_EQ(p->hostWrite(std::span(image).last(1)).status, Status::Done) << p->lastProtocolError();

        EXPECT_EQ(p->bootState(), sim::BootState::DeviceCodeRunning);
        EXPECT_TRUE(p->deviceCodeRunning());
        EXPECT_EQ(p->mode(), sim::PlayerMode::Normal);
        EXPECT_EQ(listened.heard, std::vector<bool>{true});
        EXPECT_EQ(p->refusedLoadImages(), 0u);
        const sim::LoadedImage loaded = p->lastLoadedImage();
        EXPECT_EQ(loaded.bytes, image.size());
        EXPECT_EQ(loaded.dataWords, dataBytes / 3);
        EXPECT_GT(loaded.segments, 100u);

        // The device code now answers frames.
        ASSERT_EQ(p->hostWrite(Bytes{wire::CMD_GET_POWER, 0, 0}).status, Status::Done) << p->lastProtocolError();
        Bytes reply(64);
        EXPECT_EQ(p->hostRead(reply).status, Status::Done);
    }
}

TEST(BootRom, DamagedImagesAreRefusedAndTheRomWaitsForTheNext) {
    const std::string text = sampleText(20001);
    const Bytes segments = segmentsOf(text);
    const Bytes image = framed(withEndHeader(segments));
    ASSERT_EQ(image, soundImage(text, false));  // the hand-made image is the builder's
    ASSERT_EQ(segments[2], 0x20);               // S0 digit 1: memory space code 2
    const std::size_t lastChunk = chunks(image, kLoaderChunk);

    auto edited = [&](auto edit) {
        Bytes b = withEndHeader(segments);
        edit(b);
        return framed(b);
    };
    Bytes checksum = image;
    checksum[3] ^= 0x04;  // bit 3 of the checksum word
    Bytes dataBit = image;
    dataBit[dataBit.size() / 2] ^= 0x10;
    Bytes constant = image;
    constant[6] ^= 0x01;  // bit 1 of the constant 512
    Bytes trailing = image;
    trailing.insert(trailing.end(), {0, 0, 0});
    ASSERT_LE(image.size() % kLoaderChunk + 3, kLoaderChunk);  // the extra bytes go with the last write

    struct Case {
        const char* what;
        Bytes image;
        const char* problem;
        std::size_t failingWrite;  // 1-based; 0: whichever write carries the damage
    } cases[] = {
        {"checksum word changed", checksum, "checksum word", lastChunk},
        {"a data bit flipped", dataBit, "does not match the image", lastChunk},
        {"segment header names no memory", edited([](Bytes& b) { b[2] = 0x50; }), "names no memory", 1},
        {"segment header in the loader's unknown space", edited([](Bytes& b) { b[2] = 0x70; }), "names no memory", 1},
        {"segment word count past the RAM", edited([](Bytes& b) { b[3] = b[4] = 0xFF; }), "device code RAM", 1},
        {"missing end header", framed(segments), "no end header", lastChunk},
        {"end header cut short", edited([](Bytes& b) { b[b.size() - 2] = 0x01; }), "not 00 00 00", lastChunk},
        {"bytes after the image", trailing, "follow the end of the load image", lastChunk},
        {"not framed by the boot transform", constant, "boot constant", 1},
        {"a command frame", Bytes{wire::CMD_GET_INFO, 0, 0}, "shifted-out bit", 1},
        {"larger than the device code RAM", soundImage(sampleText(sim::kBootRomLoadLimit), false), "device code RAM", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listened listened;
        auto p = playerInBootRom(false, &listened);
        const std::size_t failed = send(*p, c.image, kLoaderChunk);
        if (c.failingWrite)
            EXPECT_EQ(failed, c.failingWrite);
        else
            EXPECT_GT(failed, sim::kBootRomLoadLimit / kLoaderChunk - 2);
        EXPECT_EQ(p->refusedLoadImages(), 1u);
        EXPECT_NE(p->lastRefusal().find(c.problem), std::string::npos) << p->lastRefusal();
        EXPECT_NE(p->lastProtocolError().find("boot ROM refused"), std::string::npos) << p->lastProtocolError();
        EXPECT_EQ(p->bootState(), sim::BootState::WaitingForImage);
        EXPECT_FALSE(p->deviceCodeRunning());
        EXPECT_TRUE(listened.heard.empty());
        EXPECT_EQ(p->nand().counters().programs + p->nand().counters().erases, 0u);
        // The ROM starts afresh: a sound image sent next is taken.
        EXPECT_EQ(send(*p, image, kLoaderChunk), 0u) << p->lastProtocolError();
        EXPECT_TRUE(p->deviceCodeRunning());
        EXPECT_EQ(p->refusedLoadImages(), 1u);
    }
}

TEST(BootRom, TheBootStateSurvivesSavingAndLoading) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "boot_rom_state";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "flash.nand").string();
    Listened listened;
    auto p = playerInBootRom(false, &listened);
    ASSERT_EQ(send(*p, Bytes{1, 2, 3}, 3), 1u);
    std::string error;
    ASSERT_TRUE(p->save(path, &error)) << error;
    auto loaded = sim::Player::load(path, &error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(loaded->bootState(), sim::BootState::WaitingForImage);
    EXPECT_EQ(loaded->refusedLoadImages(), 1u);
    EXPECT_EQ(loaded->lastRefusal(), p->lastRefusal());
    EXPECT_EQ(loaded->config().flashSerial, p->config().flashSerial);
}

}  // namespace
