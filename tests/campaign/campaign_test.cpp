// The fault campaign: every writing operation of the library, on a small flash,
// under power cuts at a spread of points and under each kind of flash fault. At
// each point the operation's status is held against the flash as a re-attached
// player shows it (a fresh scan and version reading through the library, and the
// chip read directly): whenever the operation reports success, the flash must be
// what it reports. A failure report is always allowed: the flash is then left as
// far as the operation got, which the next full update puts right.
//
// `make test` runs a sample of the points; ZQ71_CAMPAIGN=all runs every power-cut
// point of every operation (the `make campaign` target) and prints, per
// operation, the points tried and the points where status and flash disagree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "devlib/HvMp3.h"
#include "devlib/flash.h"
#include "devlib/media.h"
#include "devlib/params.h"
#include "fatlayout/layout.h"
#include "labtools/logical_map.h"
#include "platform/machine/machine.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"
#include "smartmedia/smartmedia.h"
#include "tests/support/program_support.h"

namespace {

namespace fs = std::filesystem;
using flashtest::FileArgs;
using flashtest::FirmwareFile;

constexpr unsigned kSmallSize = 3;          // 1024 blocks of 16 pages, the smallest internal flash
constexpr unsigned kTwoZoneSize = 5;        // 2048 blocks: the data-area erase has a second zone to erase
constexpr std::uint32_t kReservedKb = 512;  // the top 64 blocks of the small flash
constexpr std::size_t kSampledCuts = 16;    // power-cut points per operation in `make test`

bool EveryPoint() {
    const char* all = std::getenv("ZQ71_CAMPAIGN");
    return all && std::string(all) == "all";
}

enum class Op { Scan, EraseDataArea, QuickFormat, FullPreparation, UpdateInPlace };
const char* OpName(Op op) {
    switch (op) {
        case Op::Scan: return "scan";
        case Op::EraseDataArea: return "erase-data-area";
        case Op::QuickFormat: return "quick-format";
        case Op::FullPreparation: return "full-preparation";
        case Op::UpdateInPlace: return "update-in-place";
    }
    return "?";
}

// One fault at one point: a power cut after `cutAfter` chip operations of the
// operation or during the next one, or one flash fault set before it.
struct Point {
    std::string what;
    std::function<void(sim::NandFaults&)> arm;
};

// One emulated PC with the player loaded from a saved flash, opened through the library.
class Bench {
public:
    Bench(const std::string& image, unsigned sizeIndex) : sizeIndex_(sizeIndex) {
        machine_ = std::make_unique<machine::Machine>();
        machine_->registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, kReservedKb);
        std::string error;
        player_ = std::shared_ptr<sim::Player>(sim::Player::load(image, &error));
        if (!player_) throw std::runtime_error(error);
        usb_ = zu3diz::attach(*machine_, player_, 0);
        firmware_ = flashtest::SampleSet(41);
        files_ = flashtest::FilesOf(firmware_);
        sizes_[0] = sizeIndex;
    }
    ~Bench() {
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
    bool open() { return HvMp3OpenDriver(DEVICE_STATUS_NORMAL) == 1; }
    PROGRAM_MEDIA_STATUS scan() { return HvMp3BuildBlockStatus(sizes_, 0, 0, &files_, nullptr); }

    PROGRAM_MEDIA_STATUS run(Op op) {
        FileArgs a(firmware_);
        switch (op) {
            case Op::Scan: return scan();
            case Op::EraseDataArea: return HvMp3FatEraseDataArea(sizes_, 0, nullptr);
            case Op::QuickFormat: return HvMp3QuickFormatDrox(sizes_, 0, 1, &files_, nullptr);
            case Op::FullPreparation:
                return HvMp3FatFormatEx(sizes_, 0, 1, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr);
            case Op::UpdateInPlace:
                return HvMp3ProgramDroxMedia(sizes_, 0, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr);
        }
        return PROGRAM_MEDIA_DEVICE_ERROR;
    }

    // The player taken off the bus and plugged in again: power back, faults gone,
    // the library's channel and map started afresh.
    bool reattach() {
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
        player_->nand().faults().clear();
        player_->nand().restorePower();
        return open();
    }

    std::uint64_t chipOperations() {
        const sim::NandCounters c = player_->nand().counters();
        return c.reads + c.programs + c.erases;
    }

    sim::Player& player() { return *player_; }
    sim::Nand& nand() { return player_->nand(); }
    unsigned long* sizes() { return sizes_; }
    _BinaryFilesInformation& files() { return files_; }
    const std::vector<FirmwareFile>& firmware() const { return firmware_; }
    unsigned sizeIndex() const { return sizeIndex_; }

private:
    unsigned sizeIndex_;
    std::unique_ptr<machine::Machine> machine_;
    std::shared_ptr<sim::Player> player_;
    std::shared_ptr<zu3diz::UsbFunction> usb_;
    std::vector<FirmwareFile> firmware_;
    _BinaryFilesInformation files_{};
    unsigned long sizes_[1] = {0};
};

// --- What a re-attached player shows -------------------------------------------------

bool PageIs(sim::Nand& nand, std::uint32_t block, std::uint32_t page, std::span<const std::uint8_t> data512) {
    std::vector<std::uint8_t> p(sm::kPage);
    return nand.readPage(block, page, p) && std::equal(data512.begin(), data512.end(), p.begin());
}

// The system area as the next scan, the version reading and the player's boot take
// it: the configured size, every file's versions, and the boot manager's first copy
// in the system blocks that follow the CIS block.
bool SystemAreaHolds(Bench& b, std::string* why) {
    if (b.scan() != PROGRAM_MEDIA_OK) return *why = "the scan fails", false;
    if (!hvmp3::SystemAreaMatches(0)) return *why = "the system area has another size", false;
    _BinaryFilesInformation& files = b.files();
    if (HvMp3GetFirmwareVersion(b.sizes(), 0, &files) != PROGRAM_MEDIA_OK)
        return *why = "the version reading fails", false;
    for (std::size_t k = 0; k < b.firmware().size(); ++k) {
        const fw::VersionPairs& v = b.firmware()[k].versions;
        if (files.DeviceVersion[k].First != v.version[0] || files.DeviceVersion[k].Second != v.version[1] ||
            files.DeviceVersionAux[k].First != v.aux[0] || files.DeviceVersionAux[k].Second != v.aux[1])
            return *why = "file " + std::to_string(k + 1) + " reads other versions", false;
    }
    // The boot copy, read from the chip: the first blocks after the CIS block that
    // carry system marks, in order, hold the boot manager's image.
    hvmp3::Geometry g;
    hvmp3::GeometryOf(b.sizeIndex(), &g);
    const fw::Image image = flashtest::ExpectedImage(b.firmware()[0], g.pagesPerBlock);
    const std::uint32_t cis = hvmp3::State(0)->cisBlock;
    const std::size_t pages = (image.bytes.size() + sm::kData - 1) / sm::kData;
    std::size_t page = 0;
    std::vector<std::uint8_t> raw(sm::kPage);
    for (std::uint32_t block = cis + 1; block < g.blocks && page < pages; ++block) {
        if (!b.nand().readPage(block, 0, raw)) return *why = "the chip cannot be read", false;
        sm::Spare s;
        std::copy(raw.begin() + sm::kData, raw.end(), s.begin());
        if (!sm::isSystemPage0(s)) continue;  // the boot passes over blocks without system marks
        for (std::uint32_t p = 0; p < g.pagesPerBlock && page < pages; ++p, ++page) {
            std::vector<std::uint8_t> want(sm::kData, 0);
            const std::size_t at = page * sm::kData;
            std::copy(image.bytes.begin() + std::ptrdiff_t(at),
                      image.bytes.begin() + std::ptrdiff_t(std::min(image.bytes.size(), at + sm::kData)), want.begin());
            if (!PageIs(b.nand(), block, p, want))
                return *why = "the boot copy differs in block " + std::to_string(block), false;
        }
    }
    if (page < pages) return *why = "the boot copy is incomplete", false;
    return true;
}

// The volume of the quick format, read through the logical format as the player's
// translation layer reads it, sector by sector against what the format writes.
bool VolumeHolds(Bench& b, std::string* why) {
    sim::Nand& nand = b.nand();
    labtools::ChipPages pages(nand);
    labtools::LogicalMap map;
    std::string error;
    if (!labtools::mapLogicalBlocks(pages, &map, &error)) return *why = error, false;
    if (!map.cisBlock) return *why = "no CIS block", false;
    const auto cis = sm::cisPage();
    if (!PageIs(nand, *map.cisBlock, 0, cis)) return *why = "the CIS page differs", false;
    if (!map.duplicates.empty()) return *why = "a logical block is claimed twice", false;
    hvmp3::Geometry g;
    hvmp3::GeometryOf(b.sizeIndex(), &g);
    const unsigned size = b.sizeIndex();
    const fat::Row& row = *fat::layoutRow(size);
    const std::uint32_t total = fat::quickTotal(size, g.pagesPerBlock, hvmp3::ReadReservedBlocks(g.pagesPerBlock));
    std::vector<std::uint8_t> want(sm::kData), got(sm::kData);
    for (std::uint32_t u = 0; u <= row.lastSector; ++u) {
        labtools::SectorRead read;
        if (!fat::buildSector(size, row, total, u, want) ||
            !labtools::readLogicalSector(pages, map, u, got, &read, &error) || !read.mapped || got != want)
            return *why = "logical sector " + std::to_string(u) + " differs" + (error.empty() ? "" : ": " + error),
                   false;
    }
    return true;
}

// Every block beyond the first zone that the library's map calls free is erased.
bool DataAreaErased(Bench& b, const std::vector<std::uint8_t>& mapAfter, std::string* why) {
    hvmp3::Geometry g;
    hvmp3::GeometryOf(b.sizeIndex(), &g);
    std::vector<std::uint8_t> page(sm::kPage);
    for (std::uint32_t block = g.zoneBlocks; block < g.blocks; ++block) {
        if (mapAfter[block] != sm::BLOCK_FREE) continue;
        for (std::uint32_t p = 0; p < g.pagesPerBlock; ++p) {
            if (!b.nand().readPage(block, p, page)) return *why = "the chip cannot be read", false;
            if (std::any_of(page.begin(), page.end(), [](std::uint8_t x) { return x != 0xFF; }))
                return *why = "free block " + std::to_string(block) + " is not erased", false;
        }
    }
    return true;
}

// --- The starting flashes ---------------------------------------------------------------

class Campaign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("zq71-campaign-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // A flash in the state the operation starts from, saved once and loaded for every point.
    std::string startingFlash(Op op) {
        const unsigned size = op == Op::EraseDataArea ? kTwoZoneSize : kSmallSize;
        const std::string image = (dir_ / (std::string(OpName(op)) + ".nand")).string();
        if (fs::exists(image)) return image;
        machine::Machine m;
        m.registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, kReservedKb);
        // Two factory bad blocks before the CIS block give the scan something to write.
        std::vector<std::uint32_t> bad =
            op == Op::Scan ? std::vector<std::uint32_t>{0, 1} : std::vector<std::uint32_t>{};
        auto player = std::shared_ptr<sim::Player>(sim::Player::makeFresh(size, bad, {}));
        std::string error;
        EXPECT_TRUE(player->save(image, &error)) << error;
        if (op == Op::Scan) return image;
        {
            Bench b(image, size);
            EXPECT_TRUE(b.open());
            EXPECT_EQ(b.scan(), PROGRAM_MEDIA_OK);
            EXPECT_EQ(b.run(Op::FullPreparation), PROGRAM_MEDIA_OK);
            if (op != Op::QuickFormat) {
                EXPECT_EQ(b.run(Op::QuickFormat), PROGRAM_MEDIA_OK);
            }
            if (op == Op::EraseDataArea) {
                // User data beyond the first zone, for the erase to remove.
                std::vector<std::uint8_t> data(sm::kData, 0x5A);
                std::vector<std::uint8_t> page(data);
                const sm::Spare spare = sm::dataPageSpare(data, 1);
                page.insert(page.end(), spare.begin(), spare.end());
                for (std::uint32_t block = 1030; block < 2000; block += 37) {
                    EXPECT_TRUE(b.nand().programPage(block, 0, page));
                }
            }
            EXPECT_TRUE(b.player().save(image, &error)) << error;
        }
        return image;
    }

    // Runs the operation at every point and returns the points where it reported
    // success on a flash that does not hold what it reports.
    std::vector<std::string> campaign(Op op) {
        const std::string image = startingFlash(op);
        const unsigned size = op == Op::EraseDataArea ? kTwoZoneSize : kSmallSize;

        // The chip operations of an undisturbed run: the range of the power cuts.
        std::uint64_t span = 0;
        {
            Bench b(image, size);
            EXPECT_TRUE(b.open());
            if (op != Op::Scan) {
                EXPECT_EQ(b.scan(), PROGRAM_MEDIA_OK);
            }
            const std::uint64_t before = b.chipOperations();
            EXPECT_EQ(b.run(op), PROGRAM_MEDIA_OK) << OpName(op);
            span = b.chipOperations() - before;
        }

        std::vector<Point> points;
        const std::uint64_t cuts = EveryPoint() ? span : std::min<std::uint64_t>(span, kSampledCuts);
        for (std::uint64_t i = 0; i < cuts; ++i) {
            const std::uint64_t after = EveryPoint() ? i : i * span / cuts;
            points.push_back(
                {"power cut after " + std::to_string(after), [after](sim::NandFaults& f) { f.cutPowerAfter(after); }});
            // The same point falling in the middle of the next operation: a page
            // left partly programmed or a block partly erased.
            points.push_back({"power cut during " + std::to_string(after + 1),
                              [after](sim::NandFaults& f) { f.cutPowerDuring(after + 1); }});
        }
        // The CIS block, the boot blocks, a zone block and the reserved area's first,
        // a middle and last block; on the two-zone flash, blocks of the second zone.
        std::vector<std::uint32_t> blocks = size == kSmallSize
                                                ? std::vector<std::uint32_t>{0, 1, 2, 3, 10, 960, 961, 990, 1023}
                                                : std::vector<std::uint32_t>{0, 1, 1030, 1500, 2047};
        if (!EveryPoint())
            blocks =
                size == kSmallSize ? std::vector<std::uint32_t>{0, 1, 960, 1023} : std::vector<std::uint32_t>{1, 1030};
        for (std::uint32_t block : blocks) {
            const std::string at = " at block " + std::to_string(block);
            points.push_back({"erase failure" + at, [block](sim::NandFaults& f) { f.setEraseFailure(block); }});
            points.push_back({"program failure" + at, [block](sim::NandFaults& f) { f.setProgramFailure(block); }});
            points.push_back({"flaky program" + at, [block](sim::NandFaults& f) { f.addFlakyProgram(block, 1); }});
            points.push_back({"block status misread" + at, [block](sim::NandFaults& f) {
                                  f.addReadBitFlip({.block = block, .page = 0, .byte = 517, .bit = 0});
                              }});
            points.push_back({"data bit misread" + at, [block](sim::NandFaults& f) {
                                  f.addReadBitFlip({.block = block, .page = 1, .byte = 10, .bit = 3});
                              }});
        }

        std::vector<std::string> disagree;
        for (const Point& point : points) {
            Bench b(image, size);
            if (!b.open()) {
                ADD_FAILURE() << "the player does not open";
                break;
            }
            if (op != Op::Scan && b.scan() != PROGRAM_MEDIA_OK) {
                ADD_FAILURE() << "the starting scan fails";
                break;
            }
            point.arm(b.nand().faults());
            const PROGRAM_MEDIA_STATUS status = b.run(op);
            if (status != PROGRAM_MEDIA_OK) continue;  // a failure report is always honest enough
            const std::uint32_t cis = hvmp3::State(0)->cisBlock;
            const std::vector<std::uint8_t> mapAfter(hvmp3::State(0)->blockMap,
                                                     hvmp3::State(0)->blockMap + hvmp3::State(0)->blockCount);
            std::string why;
            bool holds = b.reattach();
            if (!holds) why = "the player does not open again";
            if (holds) {
                switch (op) {
                    case Op::Scan:
                        holds = b.scan() == PROGRAM_MEDIA_OK && hvmp3::State(0)->cisBlock == cis;
                        if (!holds) why = "the next scan finds another CIS block";
                        break;
                    case Op::EraseDataArea: holds = DataAreaErased(b, mapAfter, &why); break;
                    case Op::QuickFormat: holds = VolumeHolds(b, &why); break;
                    case Op::FullPreparation:
                    case Op::UpdateInPlace: holds = SystemAreaHolds(b, &why); break;
                }
            }
            if (!holds) disagree.push_back(point.what + ": " + why);
        }
        std::printf("campaign %s: %zu points tried, %zu where status and flash disagree\n", OpName(op), points.size(),
                    disagree.size());
        for (const std::string& d : disagree) std::printf("  %s\n", d.c_str());
        std::fflush(stdout);
        return disagree;
    }

    static fs::path dir_;
};

fs::path Campaign::dir_;

TEST_F(Campaign, Scan) { EXPECT_EQ(campaign(Op::Scan), std::vector<std::string>{}); }
TEST_F(Campaign, EraseDataArea) { EXPECT_EQ(campaign(Op::EraseDataArea), std::vector<std::string>{}); }
TEST_F(Campaign, QuickFormat) { EXPECT_EQ(campaign(Op::QuickFormat), std::vector<std::string>{}); }
TEST_F(Campaign, FullPreparation) { EXPECT_EQ(campaign(Op::FullPreparation), std::vector<std::string>{}); }
TEST_F(Campaign, UpdateInPlace) { EXPECT_EQ(campaign(Op::UpdateInPlace), std::vector<std::string>{}); }

}  // namespace
