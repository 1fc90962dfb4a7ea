// Parsers of outside input meet damaged input: every mutation of a valid file
// is either accepted or refused with a reason, never read or written out of
// bounds (the sanitizers watch), and a refusal names where it failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "devlib/params.h"
#include "fwimage/fwimage.h"
#include "platform/machine/registry.h"
#include "sim/nand.h"

namespace {

// Each parser test makes this many damaged copies of its valid input; the check at the end of the
// S-record test needs more than kRounds / 2, that is at least 751 of 1500, to be refused.
constexpr int kRounds = 1500;

// Flips, inserts, deletes or truncates a few bytes.
std::string mutate(std::string s, std::mt19937& rng) {
    // Between one and four edits per copy, from rng() % 4 plus one.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // sizeof counts the literal's closing NUL, so the `sizeof alphabet - 1` below drops only that
    // terminator; the embedded \x00 stays a possible pick.
    const char alphabet[] = "S0123456789ABCDEF\r\n:=\"\\[]-,x @\x00\xFF";
    // The loop stops once the string is empty, because `rng() % s.size()` would then divide by
    // zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = rng() % s.size();
        switch (rng() % 5) {
            case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            case 1: s.insert(s.begin() + static_cast<long>(at), alphabet[rng() % (sizeof alphabet - 1)]); break;
            // std::string::erase clamps the count to what is left, so erasing up to 8 bytes near
            // the end never goes past it.
            case 2: s.erase(at, 1 + rng() % 8); break;
            // `at` can be 0, which empties the string and ends the edits early.
            case 3: s.resize(at); break;
            case 4: s[at] = static_cast<char>(rng()); break;
        }
    }
    return s;
}

// A view over the string's own bytes with no copy, so it is valid only while `s` lives; each call
// below passes `bad`, which outlives the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DamagedInput, SRecordFiles) {
    // A fixed seed makes every run produce the same damaged copies, so a failure can be repeated.
    std::mt19937 rng(71);
    const std::string good = fw::MakeSampleSRecord(5, 600, {{1, 2}, {3, 4}});
    int refused = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string bad = mutate(good, rng);
        fw::Image image;
        fw::SrecError err;
        // A refusal must come with an error whose text is not empty.
        if (fw::BuildSRecordImage(bytes(bad), {}, 32, &image, &err) != fw::ImageError::None) {
            ++refused;
            EXPECT_FALSE(fw::SrecErrorText(err).empty());
        }
        // These results are not checked: the calls only have to finish without touching memory out
        // of bounds.
        fw::InspectSRecords(bytes(bad), 0);
        fw::VersionPairs v;
        fw::ReadSRecordVersion(bytes(bad), &v, &err);
    }
    EXPECT_GT(refused, kRounds / 2);  // most damage is noticed: checksums guard every record
}

TEST(DamagedInput, RegistryFiles) {
    std::mt19937 rng(72);
    machine::Registry reg;
    // The registry holds a string, a DWORD and a binary value, so the damage can hit each kind of
    // value in the text form.
    reg.setString(hvmp3::kParamsPath, "Install Folder", "C:\\Program Files\\Varneth\\ZQ-71");
    reg.setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, 2048);
    reg.setValue(hvmp3::ChipKey(wire::kChipId2610, true), "File1_Tag",
                 {machine::kRegBinary, {0x50, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                        15,   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}});
    const std::string good = reg.toRegText();
    for (int i = 0; i < kRounds; ++i) {
        machine::RegParseError err;
        auto parsed = machine::Registry::fromRegText(mutate(good, rng), &err);
        if (!parsed) {
            // Line numbers in a parse error start at 1, so 0 would mean the failure was not
            // placed.
            EXPECT_GT(err.line, 0u);
            EXPECT_FALSE(err.what.empty());
        } else {
            // Whatever was accepted can be written and read again unchanged.
            const std::string again = parsed->toRegText();
            auto reparsed = machine::Registry::fromRegText(again, &err);
            ASSERT_TRUE(reparsed) << err.what;
            EXPECT_EQ(reparsed->toRegText(), again);
        }
    }
}

TEST(DamagedInput, FlashSidecars) {
    namespace fs = std::filesystem;
    std::mt19937 rng(73);
    // The process id keeps runs that happen at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("zq-robust-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string image = (dir / "flash.nand").string();
    sim::Nand nand(*sim::Nand::idForSizeIndex(3), {4});
    nand.faults().setEraseFailure(9);
    std::string error;
    ASSERT_TRUE(nand.save(image, &error)) << error;
    // save writes a ".meta" file beside the image; its text is the valid input that gets damaged.
    std::ifstream in(image + ".meta");
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < 300; ++i) {
        { std::ofstream(image + ".meta", std::ios::trunc) << mutate(good, rng); }
        error.clear();
        if (!sim::Nand::load(image, &error)) {
            // A refused load must name the image file in its error.
            EXPECT_NE(error.find("flash.nand"), std::string::npos) << error;
        }
    }
    // An ASSERT that fails earlier returns before this line, which leaves the directory behind.
    fs::remove_all(dir);
}

}  // namespace
