// hvscsi as a whole (port side and media layers) over the USB driver's kernel
// face and a simulated player whose flash the library formatted: the device
// code download, the disk's first commands, a player that stops answering,
// the card slot as a second target, and the refusal of a bad device-code file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "devlib/HvMp3.h"
#include "devlib/params.h"
#include "fwimage/sample.h"
#include "miniport/port.h"
#include "platform/machine/machine.h"
#include "platform/nt/kernel.h"
#include "platform/storage/scsi_target.h"
#include "platform/zu3diz/kernel_face.h"
#include "scsi/bytes.h"
#include "sim/card.h"
#include "sim/player.h"

namespace {

namespace fs = std::filesystem;
using storage::DataDirection;

constexpr unsigned kSizeIndex = 4;
constexpr std::uint32_t kReservedKb = 2048;
constexpr const char* kServiceDevice =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\hvscsi\\Parameters\\Device";

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The firmware set the library writes, and the device code file hvscsi loads.
struct Firmware {
    const char* name;
    std::uint8_t tag;
    std::uint32_t format;
    std::vector<std::uint8_t> content;
};

std::vector<Firmware> firmware() {
    const auto srec = [](std::uint32_t seed, std::size_t n) {
        return bytesOf(fw::MakeSampleSRecord(seed, n, {{1, 2}, {3, 4}}));
    };
    return {{"Booty_2610.s", 'P', 1, srec(1, 5000)},
            {"Droxsys_2610.s", 0, 1, srec(2, 40000)},
            {"usbmsc.s", 1, 1, srec(3, 3000)},
            {"resource_2610.bin", 2, 0, fw::MakeSampleRaw(4, 20000, {})},
            {"dcc_2610.s", 3, 1, srec(5, 2500)}};
}

class DriverDisk : public ::testing::Test {
protected:
    DriverDisk() : kernel_(m_) {}
    ~DriverDisk() override {
        device_.reset();
        fs::remove_all(root_);
    }

    void SetUp() override {
        root_ = fs::temp_directory_path() / ("hvscsi-disk-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "Install");
        m_.setDriveC(root_.string());
        m_.registry().setString(hvmp3::kParamsPath, "Install Folder", "C:\\Install");
        m_.registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, kReservedKb);
        player_ = std::shared_ptr<sim::Player>(sim::Player::makeFresh(kSizeIndex, {}, {}));
        ASSERT_TRUE(player_);
        auto set = firmware();
        for (const Firmware& f : set)
            std::ofstream(root_ / "Install" / f.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(f.content.data()), static_cast<std::streamsize>(f.content.size()));
        // The updater's full update through the library.
        auto usb = zu3diz::attach(m_, player_, 0);
        _BinaryFilesInformation files{};
        files.NumberOfBinaryFiles = std::uint32_t(set.size());
        unsigned char* data[kMaxBinaryFiles] = {};
        unsigned long size[kMaxBinaryFiles] = {};
        unsigned char* prefix[kMaxBinaryFiles] = {};
        unsigned long prefixSize[kMaxBinaryFiles] = {};
        for (std::size_t k = 0; k < set.size(); ++k) {
            std::strncpy(files.FileName[k], set[k].name, kFileNameChars - 1);
            files.FileTag[k] = set[k].tag;
            files.FileFormatType[k] = set[k].format;
            data[k] = set[k].content.data();
            size[k] = set[k].content.size();
        }
        files.BootManagerFileNumber = 1;
        files.PlayerFileNumber = 2;
        files.RecoveryFileNumber = 5;
        unsigned long sizes[1] = {kSizeIndex};
        ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
        ASSERT_EQ(HvMp3BuildBlockStatus(sizes, 0, 0, &files, nullptr), PROGRAM_MEDIA_OK);
        ASSERT_EQ(HvMp3FatFormatEx(sizes, 0, 1, data, size, prefix, prefixSize, &files, nullptr), PROGRAM_MEDIA_OK);
        ASSERT_EQ(HvMp3QuickFormatDrox(sizes, 0, 1, &files, nullptr), PROGRAM_MEDIA_OK);
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
        zu3diz::detach(m_, *usb);
        // Plugged in again: the player waits in its boot ROM for hvscsi's download.
        player_->powerOnIntoBootRom();
        usb_ = std::make_shared<zu3diz::UsbFunction>(player_, 0);
        device_ = std::make_unique<zu3diz::KernelDevice>(kernel_, usb_, 0, 0);
    }

    NTSTATUS load(const char* argument = nullptr) {
        if (argument) m_.registry().setString(kServiceDevice, "DriverParameter", argument);
        return kernel_.loadDriver("hvscsi", DriverEntry);
    }
    std::shared_ptr<storage::ScsiTarget> target(std::uint8_t id) {
        for (auto& u : kernel_.scsiUnits())
            if (u.targetId == id) return u.target;
        return nullptr;
    }
    bool logged(ULONG code) {
        for (auto& e : kernel_.eventLog())
            if (e.errorCode == code) return true;
        return false;
    }
    static storage::ScsiResult run(storage::ScsiTarget& t, std::vector<std::uint8_t> cdb,
                                   DataDirection dir = DataDirection::None, std::span<std::uint8_t> data = {}) {
        return t.execute({cdb, dir, data, 10});
    }
    static std::vector<std::uint8_t> rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
        return {op,
                0,
                std::uint8_t(lba >> 24),
                std::uint8_t(lba >> 16),
                std::uint8_t(lba >> 8),
                std::uint8_t(lba),
                0,
                std::uint8_t(blocks >> 8),
                std::uint8_t(blocks),
                0};
    }
    static std::uint8_t key(const storage::ScsiResult& r) { return r.sense[2] & 0x0F; }
    static storage::ScsiResult testUnitReady(storage::ScsiTarget& t) { return run(t, {0, 0, 0, 0, 0, 0}); }

    fs::path root_;
    machine::Machine m_;
    nt::Kernel kernel_;
    std::shared_ptr<sim::Player> player_;
    std::shared_ptr<zu3diz::UsbFunction> usb_;
    std::unique_ptr<zu3diz::KernelDevice> device_;
};

TEST_F(DriverDisk, TheDeviceCodeIsLoadedAndTheDiskComesUpWithOneUnitAttention) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_TRUE(player_->deviceCodeRunning());
    // The download went in chunks of at most 16896 bytes.
    bool sawWrite = false;
    for (const auto& t : usb_->transferLog())
        if (t.write) {
            sawWrite = true;
            EXPECT_LE(t.bytes, 16896u);
        }
    EXPECT_TRUE(sawWrite);
    auto t = target(0);
    ASSERT_TRUE(t);
    const auto first = testUnitReady(*t);
    EXPECT_EQ(key(first), 6);
    EXPECT_EQ(first.sense[12], 0x28);
    EXPECT_TRUE(testUnitReady(*t).good());
    EXPECT_TRUE(testUnitReady(*t).good());

    // The capacity leaves out the firmware area at the top of the flash.
    std::vector<std::uint8_t> cap(8);
    ASSERT_TRUE(run(*t, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, cap).good());
    const std::uint64_t blocks = std::uint64_t(scsi::be32(cap, 0)) + 1;
    const std::uint64_t flashSectors = std::uint64_t(player_->nand().geometry().pages());
    EXPECT_LE(blocks, flashSectors - kReservedKb * 2);
    EXPECT_EQ(scsi::be32(cap, 4), 512u);

    // Data written through the driver reads back.
    std::vector<std::uint8_t> out(64 * 512), in(64 * 512);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i * 13 + 5);
    ASSERT_TRUE(run(*t, rw10(0x2A, 1000, 64), DataDirection::Out, out).good());
    ASSERT_TRUE(run(*t, rw10(0x28, 1000, 64), DataDirection::In, in).good());
    EXPECT_EQ(in, out);

    device_->unplug();
    EXPECT_EQ(kernel_.leakReport(), "");
    EXPECT_EQ(key(testUnitReady(*t)), 2);
}

TEST_F(DriverDisk, AReadThatStallsOrComesBackShortIsRetriedAfterTheNextTestUnitReady) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    auto t = target(0);
    ASSERT_TRUE(t);
    testUnitReady(*t);
    ASSERT_TRUE(testUnitReady(*t).good());
    const struct {
        zu3diz::TransferFault fault;
        const char* what;
        machine::Millis atLeastMs;  // a stall waits for the channel's time-out
    } cases[] = {
        {zu3diz::TransferFault::Stall, "stalled", 2000},
        {zu3diz::TransferFault::Short, "short", 0},
    };
    for (const auto& c : cases) {
        // The read's second transfer (its first data) goes wrong.
        usb_->injectTransferFault(c.fault, 1, 1);
        const machine::Millis before = m_.clock().now();
        std::vector<std::uint8_t> in(16 * 512);
        const auto r = run(*t, rw10(0x28, 0, 16), DataDirection::In, in);
        EXPECT_GE(m_.clock().now() - before, c.atLeastMs) << c.what;
        EXPECT_EQ(key(r), 2) << c.what;
        EXPECT_EQ(r.sense[12], 0x3A) << c.what;
        // The player is still there: the next TEST UNIT READY maps the medium
        // again (one unit attention) and the read goes through.
        EXPECT_EQ(key(testUnitReady(*t)), 6) << c.what;
        EXPECT_TRUE(testUnitReady(*t).good()) << c.what;
        EXPECT_TRUE(run(*t, rw10(0x28, 0, 16), DataDirection::In, in).good()) << c.what;
    }
    EXPECT_GE(usb_->cancelledTransfers(), 1u);
}

// A port time-out resets the bus while the flash operation of a READ waits for
// a transfer the player never answers. The reset ends the READ (and an abort
// sent meanwhile); the operation left behind never touches a request again, a
// READ queued behind it gets its own data, and the disk goes on working.
TEST_F(DriverDisk, ABusResetDuringAPendingReadLeavesNoOperationBehind) {
    ASSERT_EQ(load(), STATUS_SUCCESS);
    auto t = target(0);
    ASSERT_TRUE(t);
    testUnitReady(*t);
    ASSERT_TRUE(testUnitReady(*t).good());
    std::vector<std::uint8_t> written(32 * 512);
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = std::uint8_t(i / 512 * 13 + i % 251);
    ASSERT_TRUE(run(*t, rw10(0x2A, 0, 32), DataDirection::Out, written).good());
    const std::vector<std::uint8_t> firstHalf(written.begin(), written.begin() + 16 * 512);
    const std::vector<std::uint8_t> secondHalf(written.begin() + 16 * 512, written.end());

    const struct {
        const char* what;
        bool abortMeanwhile;  // an abort arrives while the READ is current
        bool readQueued;      // another READ waits in the port behind it
    } cases[] = {
        {"time-out alone", false, false},
        {"with a READ queued", false, true},
        {"abort, then the reset", true, false},
    };
    for (const auto& c : cases) {
        usb_->injectTransferFault(zu3diz::TransferFault::Stall, 1, 1);
        storage::ScsiResult stalled, queued;
        SCSI_REQUEST_BLOCK abort{};
        std::vector<std::uint8_t> in(16 * 512), queuedIn(16 * 512);
        std::atomic<int> running{0};
        auto spawn = [&](const char* name, std::function<void()> body) {
            machine::Clock::ThreadRecord* rec = m_.clock().preRegister(name);
            ++running;
            return std::thread([this, rec, body, &running] {
                machine::Clock::ThreadScope scope(m_.clock(), rec);
                body();
                --running;
            });
        };
        std::thread reader = spawn("stalled reader", [&] {
            stalled = t->execute({rw10(0x28, 0, 16), DataDirection::In, in, 1});  // 1-second time-out
        });
        LARGE_INTEGER pause;
        pause.QuadPart = -100 * 10000;  // 100 ms: the READ waits for its data
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        std::thread other;
        if (c.abortMeanwhile) {
            abort.Function = SRB_FUNCTION_ABORT_COMMAND;
            other = spawn("abort", [&] { kernel_.sendSrb(0, abort); });
        } else if (c.readQueued) {
            other = spawn("queued reader", [&] {
                queued = t->execute({rw10(0x28, 16, 16), DataDirection::In, queuedIn, 10});
            });
        }
        // Waiting on the emulated clock lets it move on to the time-out.
        while (running > 0) KeDelayExecutionThread(KernelMode, FALSE, &pause);
        reader.join();
        if (other.joinable()) other.join();
        EXPECT_EQ(stalled.transport, storage::Transport::Timeout) << c.what;
        if (c.abortMeanwhile) {
            EXPECT_EQ(abort.SrbStatus, SRB_STATUS_BUS_RESET) << c.what;
        }
        if (c.readQueued) {
            EXPECT_TRUE(queued.good()) << c.what;
            EXPECT_EQ(queuedIn, secondHalf) << c.what;
        }
        // Long after the operation left behind has ended, the disk still works.
        pause.QuadPart = -3000 * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        std::vector<std::uint8_t> again(16 * 512);
        storage::ScsiResult r = run(*t, rw10(0x28, 0, 16), DataDirection::In, again);
        if (!r.good() && key(r) != 0) {
            testUnitReady(*t);
            r = run(*t, rw10(0x28, 0, 16), DataDirection::In, again);
        }
        EXPECT_TRUE(r.good()) << c.what;
        EXPECT_EQ(again, firstHalf) << c.what;
    }
    EXPECT_EQ(kernel_.portStats(0).busResets, 3u);
}

TEST_F(DriverDisk, TheCardSlotIsASecondTargetReadInTransfersOfAtMost16896Bytes) {
    player_->insertCard(sim::Card::ofMegabytes(16));
    ASSERT_EQ(load("2"), STATUS_SUCCESS);
    auto card = target(1);
    ASSERT_TRUE(card);
    storage::ScsiResult r = testUnitReady(*card);
    if (!r.good()) r = testUnitReady(*card);
    ASSERT_TRUE(r.good());
    std::vector<std::uint8_t> out(64 * 512), in(64 * 512);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i * 3 + 1);
    ASSERT_TRUE(run(*card, rw10(0x2A, 100, 64), DataDirection::Out, out).good());
    usb_->clearTransferLog();
    ASSERT_TRUE(run(*card, rw10(0x28, 100, 64), DataDirection::In, in).good());
    EXPECT_EQ(in, out);
    std::vector<std::uint32_t> reads;
    for (const auto& t : usb_->transferLog())
        if (!t.write && t.bytes > 64) reads.push_back(t.bytes);
    EXPECT_EQ(reads, (std::vector<std::uint32_t>{16896, 15872}));
}

TEST_F(DriverDisk, TheChipsRecoveryFileOfTheFileSetIsTheDeviceCode) {
    // The default file is gone; the file set names another one.
    fs::rename(root_ / "Install" / "dcc_2610.s", root_ / "Install" / "Loader Of 2610.s");
    const std::string chipKey = hvmp3::ChipKey(wire::kChipId2610, true);
    m_.registry().setDword(chipKey, "RecoveryFileNumber", 3);
    m_.registry().setString(chipKey, "File3_Name", "Loader Of 2610.s");
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_TRUE(player_->deviceCodeRunning());
}

TEST_F(DriverDisk, AFirstGenerationPlayerLoadsDccS) {
    // No chip subkey: the default file of the chip in the install folder.
    fs::rename(root_ / "Install" / "dcc_2610.s", root_ / "Install" / "dcc.s");
    sim::PlayerConfig config = player_->config();
    config.chip = wire::kChip2600;
    ASSERT_TRUE(player_->setConfig(config));
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_TRUE(player_->deviceCodeRunning());
}

TEST_F(DriverDisk, TheSerialNumberPageCarriesTheFlashSerial) {
    sim::PlayerConfig config = player_->config();
    config.deviceCodeVersion = 0x102;  // reports changed media and their serial numbers
    ASSERT_TRUE(player_->setConfig(config));
    ASSERT_EQ(load(), STATUS_SUCCESS);
    auto t = target(0);
    ASSERT_TRUE(t);
    player_->markFlashChanged();  // a changed medium has its serial number read
    testUnitReady(*t);
    ASSERT_TRUE(testUnitReady(*t).good());
    const std::string serial = player_->config().flashSerial;
    std::vector<std::uint8_t> page(4 + serial.size(), 0xEE);
    const std::uint8_t cdb[6] = {0x12, 1, 0x80, 0, std::uint8_t(page.size()), 0};
    ASSERT_TRUE(run(*t, {cdb, cdb + 6}, DataDirection::In, page).good());
    EXPECT_EQ(page[1], 0x80);
    EXPECT_EQ(page[3], serial.size());
    EXPECT_EQ(std::string(page.begin() + 4, page.end()), serial);
    // A buffer too short for the page is refused, not overrun.
    std::vector<std::uint8_t> shortPage(4 + serial.size() - 1);
    const std::uint8_t cdbShort[6] = {0x12, 1, 0x80, 0, std::uint8_t(shortPage.size()), 0};
    EXPECT_FALSE(run(*t, {cdbShort, cdbShort + 6}, DataDirection::In, shortPage).good());
}

TEST_F(DriverDisk, ABrokenDeviceCodeFileFindsNoAdapterAndLeavesTheFlashAlone) {
    // One checksum digit changed.
    std::string text = fw::MakeSampleSRecord(5, 2500, {{1, 2}, {3, 4}});
    const auto s1 = text.find("S1");
    ASSERT_NE(s1, std::string::npos);
    const auto eol = text.find_first_of("\r\n", s1);
    text[eol - 1] = text[eol - 1] == '0' ? '1' : '0';
    std::ofstream(root_ / "Install" / "dcc_2610.s", std::ios::binary) << text;
    const sim::NandCounters before = player_->nand().counters();
    EXPECT_NE(load(), STATUS_SUCCESS);
    EXPECT_TRUE(kernel_.scsiUnits().empty());
    EXPECT_TRUE(logged(SP_INTERNAL_ADAPTER_ERROR));
    EXPECT_FALSE(player_->deviceCodeRunning());
    const sim::NandCounters after = player_->nand().counters();
    EXPECT_EQ(after.programs, before.programs);
    EXPECT_EQ(after.erases, before.erases);
    for (const auto& t : usb_->transferLog()) EXPECT_FALSE(t.write && t.bytes > 64);  // nothing downloaded
    EXPECT_EQ(kernel_.leakReport(), "");
}

}  // namespace
