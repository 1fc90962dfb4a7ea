// A player whose flash the library prepared with a full update (system area
// with the sample firmware set, then the quick format), and its mass-storage
// personality, with small helpers that send one SCSI command.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devlib/HvMp3.h"
#include "labtools/logical_map.h"
#include "platform/storage/scsi_target.h"
#include "scsi/scsi.h"
#include "sim/mass_storage.h"
#include "tests/support/player_fixture.h"
#include "tests/support/program_support.h"

namespace msctest {

inline constexpr const char* kParams = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params";

using Bytes = std::vector<std::uint8_t>;

// The simulated flash as the lab tools read it, for the length of one expression.
struct Pages {
    explicit Pages(sim::Nand& nand) : pages(nand) {}
    labtools::PageReader& ref() { return pages; }
    labtools::ChipPages<sim::Nand> pages;
};

class MscTest : public testsupport::PlayerTest {
protected:
    // A fresh player of `size` after the library's full preparation and quick format.
    void fullUpdate(unsigned size = 4, std::uint32_t reservedKb = 2048, std::vector<std::uint32_t> factoryBad = {}) {
        attach({.sizeIndex = size, .factoryBad = std::move(factoryBad)});
        machine().registry().setDword(kParams, "TotalKiloBytesReserved", reservedKb);
        ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
        unsigned long sizes[1] = {size};
        firmware_ = flashtest::SampleSet(7);
        files_ = flashtest::FilesOf(firmware_);
        flashtest::FileArgs a(firmware_);
        EXPECT_EQ(HvMp3BuildBlockStatus(sizes, 0, 0, &files_, nullptr), PROGRAM_MEDIA_OK);
        EXPECT_EQ(HvMp3FatFormatEx(sizes, 0, 1, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr),
                  PROGRAM_MEDIA_OK);
        EXPECT_EQ(HvMp3QuickFormatDrox(sizes, 0, 1, &files_, nullptr), PROGRAM_MEDIA_OK);
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
        msc_ = std::make_shared<sim::MassStorage>(player_);
    }
    // Switched on, with the UNIT ATTENTION of the mount already taken.
    void bootAndSettle() {
        ASSERT_TRUE(msc_->powerOn()) << msc_->problem();
        EXPECT_EQ(senseOf(run(scsi::encode(scsi::TestUnitReadyCdb{}))), scsi::sense::kMediumChanged);
        EXPECT_TRUE(run(scsi::encode(scsi::TestUnitReadyCdb{})).good());
    }

    template <std::size_t N>
    storage::ScsiResult run(const std::array<std::uint8_t, N>& cdb, std::span<std::uint8_t> data = {},
                            storage::DataDirection dir = storage::DataDirection::In) {
        return runOn(*msc_, cdb, data, dir);
    }
    template <std::size_t N>
    static storage::ScsiResult runOn(storage::ScsiTarget& target, const std::array<std::uint8_t, N>& cdb,
                                     std::span<std::uint8_t> data = {},
                                     storage::DataDirection dir = storage::DataDirection::In) {
        storage::ScsiRequest r;
        r.cdb = cdb;
        r.data = data;
        r.direction = data.empty() ? storage::DataDirection::None : dir;
        return target.execute(r);
    }
    static std::optional<scsi::Sense> senseOf(const storage::ScsiResult& r) {
        if (r.transport != storage::Transport::Ok || r.scsiStatus != storage::kScsiStatusCheckCondition ||
            !r.senseValid)
            return std::nullopt;
        return scsi::decodeSense(r.sense);
    }
    storage::ScsiResult read(std::uint32_t lba, std::uint16_t blocks, Bytes* out) {
        out->assign(std::size_t(blocks) * 512, 0xEE);
        return run(scsi::encode(scsi::Rw10Cdb{scsi::Op::Read10, 0, lba, blocks}), *out);
    }
    storage::ScsiResult write(std::uint32_t lba, const Bytes& in) {
        Bytes copy = in;
        return run(scsi::encode(scsi::Rw10Cdb{scsi::Op::Write10, 0, lba, std::uint16_t(in.size() / 512)}), copy,
                   storage::DataDirection::Out);
    }

    std::vector<flashtest::FirmwareFile> firmware_;
    _BinaryFilesInformation files_{};
    std::shared_ptr<sim::MassStorage> msc_;
};

// Sectors of recognisable bytes: every sector differs from every other and from
// the other seeds.
inline Bytes pattern(std::uint32_t seed, std::uint32_t sectors) {
    Bytes b(std::size_t(sectors) * 512);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = std::uint8_t(x >> 24);
    }
    return b;
}

}  // namespace msctest
