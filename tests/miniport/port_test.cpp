// The port side of hvscsi over a scripted media layer, with the real lower
// channel, the USB driver's kernel face and a simulated player below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fwimage/image.h"
#include "fwimage/sample.h"
#include "miniport/lower.h"
#include "platform/nt/kernel.h"
#include "platform/nt/srb_9x.h"
#include "scsi/bytes.h"
#include "tests/miniport/port_fixture.h"

using namespace porttest;
using storage::DataDirection;

namespace {

// Copies n raw bytes starting at offset at. No bounds check is made, so at+n must stay within
// data.
std::string text(const std::vector<std::uint8_t>& data, std::size_t at, std::size_t n) {
    return std::string(data.begin() + at, data.begin() + at + n);
}

// Asks for the standard 36-byte INQUIRY. A failed command is recorded by EXPECT, but the buffer is
// still returned.
std::vector<std::uint8_t> inquiry(storage::ScsiTarget& t) {
    std::vector<std::uint8_t> data(36);
    EXPECT_TRUE(run(t, {0x12, 0, 0, 0, 36, 0}, DataDirection::In, data).good());
    return data;
}

// An SRB of our own, for what the disk class never sends.
struct Srb {
    // Value-initialised, so every field this constructor does not set is zero, including TargetId
    // and PortRequest9x.
    SCSI_REQUEST_BLOCK srb{};
    std::uint8_t sense[18]{};
    std::vector<std::uint8_t> data;
    explicit Srb(std::vector<std::uint8_t> cdb, std::size_t dataBytes = 0, UCHAR function = SRB_FUNCTION_EXECUTE_SCSI)
        : data(dataBytes) {
        srb.Function = function;
        srb.CdbLength = static_cast<UCHAR>(cdb.size());
        // At most 16 CDB bytes are copied, but CdbLength keeps the full size. That is how a
        // 12-byte CDB reaches the driver with its real length.
        if (!cdb.empty()) std::memcpy(srb.Cdb, cdb.data(), std::min<std::size_t>(cdb.size(), 16));
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof sense;
        srb.TimeOutValue = 10;
        srb.QueueTag = SP_UNTAGGED;
        if (dataBytes) {
            srb.DataBuffer = data.data();
            srb.DataTransferLength = static_cast<ULONG>(dataBytes);
            // Only data-in SRBs are built here. A request with no data buffer keeps SrbFlags at
            // zero.
            srb.SrbFlags = SRB_FLAGS_DATA_IN;
        }
    }
};

// ---- Finding the adapter -------------------------------------------------------

TEST(HvscsiAdapter, WithoutAPlayerTheAdapterIsNotFoundAndNothingIsKept) {
    // No attach(), so there is no kernel device and load() fails.
    Rig rig;  // no kernel device: the USB driver has no player
    EXPECT_NE(rig.load(), STATUS_SUCCESS);
    EXPECT_EQ(rig.units(), 0u);
    const auto log = rig.kernel.eventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].errorCode, ULONG(SP_INTERNAL_ADAPTER_ERROR));
    EXPECT_EQ(log[0].targetId, 7);  // the adapter's own id
    EXPECT_EQ(log[0].uniqueId, 0u);
    // An empty leak report means every pool allocation made during the failed load was freed.
    EXPECT_EQ(rig.kernel.leakReport(), "");
}

// The USB driver holds the device-status request and, once it is cancelled,
// completes it only a moment later: the driver waits for that completion
// before it lets go of the request's buffers and its channel.
TEST(HvscsiAdapter, AControlRequestThatTimesOutIsCancelledAndWaitedFor) {
    Rig rig;
    rig.attach();
    // The device-status control request is held and never answered on its own, so the driver has
    // to time it out.
    rig.device->stallControl(IOCTL_MP3_GET_DEVICE_STATUS_INTERNAL, true);
    const machine::Millis before = rig.m.clock().now();
    EXPECT_NE(rig.load(), STATUS_SUCCESS);
    const machine::Millis took = rig.m.clock().now() - before;
    // On the virtual clock the load takes at least the two-second timeout and less than 100 ms
    // more.
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 2100);
    // Zero pending controls shows the driver waited for the cancelled request to complete before
    // returning.
    EXPECT_EQ(rig.device->pendingControls(), 0u);
    EXPECT_TRUE(rig.logged(SP_INTERNAL_ADAPTER_ERROR));
    EXPECT_EQ(rig.kernel.leakReport(), "");
    EXPECT_FALSE(rig.device->clientRegistered());
}

TEST(HvscsiAdapter, APoolFailureWhileFindingKeepsNothing) {
    // Each pass lets a different number of pool allocations succeed before they start failing.
    // Every pass must still leave no client registered and no leak.
    for (int successes : {0, 1, 2, 3}) {
        Rig rig;
        rig.attach();
        rig.kernel.failPoolAllocationsAfter(successes);
        EXPECT_NE(rig.load(), STATUS_SUCCESS) << successes;
        // Failures are switched off again before the checks, so the later teardown allocates
        // normally.
        rig.kernel.failPoolAllocationsAfter(-1);
        EXPECT_FALSE(rig.device->clientRegistered()) << successes;
        EXPECT_EQ(rig.kernel.leakReport(), "") << successes;
    }
}

TEST(HvscsiAdapter, TheArgumentStringSetsTheTargets) {
    const struct {
        std::optional<std::string> argument;
        std::size_t targets;
    } cases[] = {{std::nullopt, 1}, {"1", 1}, {"2", 2}, {"x", 2}};
    for (const auto& c : cases) {
        Rig rig;
        rig.attach();
        ASSERT_EQ(rig.load(c.argument), STATUS_SUCCESS);
        EXPECT_EQ(rig.units(), c.targets) << c.argument.value_or("(none)");
    }
}

TEST(HvscsiAdapter, OpensTheFirstUsbDeviceAndShowsTheUnitNumberItReports) {
    Rig rig;
    rig.attach(3, 5);  // only "\Device\ZQ71u3", whose unit query says 5
    ASSERT_EQ(rig.load("2"), STATUS_SUCCESS);
    EXPECT_TRUE(rig.device->clientRegistered());
    const auto d0 = inquiry(*rig.target(0));
    EXPECT_EQ(text(d0, 8, 8), "ZQ-71___");
    // Vendor is bytes 8 to 15 and product is bytes 16 to 31. The product ends with the reported
    // unit number (U5) and the target id (D0 or D1).
    EXPECT_EQ(text(d0, 16, 16), "ZQ-71______U5_D0");
    EXPECT_EQ(d0[0], 0);
    EXPECT_EQ(d0[1] & 0x80, 0x80);  // removable
    EXPECT_EQ(text(inquiry(*rig.target(1)), 16, 16), "ZQ-71______U5_D1");
}

TEST(HvscsiAdapter, TheStandbyRecordIsSetOnlyOnWindows98AndMe) {
    const struct {
        machine::Os os;
        std::uint8_t atB0, atAC;
    } cases[] = {{machine::Os::Win98, 9, 0}, {machine::Os::WinMe, 0, 9}, {machine::Os::WinXP, 0, 0}};
    for (const auto& c : cases) {
        Rig rig(c.os);
        rig.attach();
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        EXPECT_EQ(rig.device->standbyByte(0xB0), c.atB0) << int(c.os);
        EXPECT_EQ(rig.device->standbyByte(0xAC), c.atAC) << int(c.os);
    }
}

// ---- Requests -------------------------------------------------------------------

TEST(HvscsiRequests, TheFirstTestUnitReadyMapsAndReportsUnitAttentionOnce) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    // The first TEST UNIT READY maps the medium and answers with unit attention, ASC 0x28.
    auto first = run(*t, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(senseKey(first), 6);
    EXPECT_EQ(asc(first), 0x28);
    EXPECT_TRUE(run(*t, {0x00, 0, 0, 0, 0, 0}).good());
    // A maps count of 1 shows the second TEST UNIT READY did not map again.
    EXPECT_EQ(fakeMedia().counters.maps, 1);

    std::vector<std::uint8_t> cap(8);
    ASSERT_TRUE(run(*t, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, cap).good());
    EXPECT_EQ(scsi::be32(cap, 0), 255u);  // last block of 256
    EXPECT_EQ(scsi::be32(cap, 4), 512u);
}

TEST(HvscsiRequests, CommandsAnsweredByTheDriver) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    ASSERT_TRUE(ready(*t).good());
    const struct {
        const char* what;
        std::vector<std::uint8_t> cdb;
        std::size_t dataBytes;
        bool good;
        // Key 0xFF marks a case that must be refused with a transport error and no sense, rather
        // than a check condition.
        std::uint8_t key, asc;  // for a check condition; key 0xFF: refused without sense
    } cases[] = {
        {"MODE SELECT(10) is not known", {0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, 5, 0x20},
        {"READ CAPACITY with PMI", {0x25, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 8, false, 0xFF, 0},
        {"READ CAPACITY into 4 bytes", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, false, 0xFF, 0},
        {"INQUIRY into 35 bytes", {0x12, 0, 0, 0, 35, 0}, 35, false, 0xFF, 0},
        {"REQUEST SENSE into 13 bytes", {0x03, 0, 0, 0, 13, 0}, 13, false, 0xFF, 0},
        {"MODE SENSE all pages into 51 bytes", {0x1A, 0, 0x3F, 0, 51, 0}, 51, false, 0xFF, 0},
        {"VERIFY", {0x2F, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, true, 0, 0},
        {"START STOP UNIT", {0x1B, 0, 0, 0, 2, 0}, 0, true, 0, 0},
        {"ALLOW MEDIUM REMOVAL", {0x1E, 0, 0, 0, 0, 0}, 0, true, 0, 0},
        {"PREVENT MEDIUM REMOVAL", {0x1E, 0, 0, 0, 1, 0}, 0, true, 0, 0},
    };
    for (const auto& c : cases) {
        // The buffer is pre-filled with 0xEE so that any bytes the driver writes into a refused
        // request would be visible.
        std::vector<std::uint8_t> data(c.dataBytes, 0xEE);
        const auto r = run(*t, c.cdb, c.dataBytes ? DataDirection::In : DataDirection::None, data);
        EXPECT_EQ(r.good(), c.good) << c.what;
        if (c.good) continue;
        if (c.key == 0xFF) {
            EXPECT_EQ(r.transport, storage::Transport::Error) << c.what;
            EXPECT_FALSE(r.senseValid) << c.what;
        } else {
            EXPECT_EQ(senseKey(r), c.key) << c.what;
            EXPECT_EQ(asc(r), c.asc) << c.what;
        }
    }
    // Removal commands reach the player's control record.
    EXPECT_EQ(rig.function->userData().allowEject, 0u);
    // One power check was made over all the commands in the list above.
    EXPECT_EQ(fakeMedia().counters.powerChecks, 1);
}

TEST(HvscsiRequests, ModeSenseWritesOnlyTheAllPagesReply) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    ASSERT_TRUE(ready(*t).good());
    std::vector<std::uint8_t> page8(64, 0xEE);
    ASSERT_TRUE(run(*t, {0x1A, 0, 0x08, 0, 64, 0}, DataDirection::In, page8).good());
    // Page 0x08 succeeds but leaves the buffer untouched; only the all-pages code 0x3F writes a
    // reply.
    EXPECT_EQ(page8, std::vector<std::uint8_t>(64, 0xEE));
    std::vector<std::uint8_t> all(52, 0);
    ASSERT_TRUE(run(*t, {0x1A, 0, 0x3F, 0, 52, 0}, DataDirection::In, all).good());
    // The mode data length is 51, one less than the 52 bytes returned. The block descriptor length
    // is 8, and that descriptor holds 256 blocks of 512 bytes each at offsets 5 and 9.
    EXPECT_EQ(all[0], 51);
    EXPECT_EQ(all[3], 8);
    EXPECT_EQ(scsi::be24(all, 5), 256u);
    EXPECT_EQ(scsi::be24(all, 9), 512u);
    EXPECT_EQ(all[28], 0x0C);
}

TEST(HvscsiRequests, ReadsAndWritesMoveTheDataAndStayInRange) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    ASSERT_TRUE(ready(*t).good());
    std::vector<std::uint8_t> out(8 * 512);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i * 7 + 1);
    ASSERT_TRUE(run(*t, rw10(0x2A, 100, 8), DataDirection::Out, out).good());
    std::vector<std::uint8_t> in(8 * 512);
    ASSERT_TRUE(run(*t, rw10(0x28, 100, 8), DataDirection::In, in).good());
    EXPECT_EQ(in, out);

    std::vector<std::uint8_t> two(1024), one(512);
    // The medium has 256 blocks, so 255 is the last one. Reading two blocks from 255 ends past the
    // end, and LBA 0xFFFFFFFF plus one block wraps to 0 in 32 bits.
    EXPECT_TRUE(run(*t, rw10(0x28, 255, 1), DataDirection::In, one).good());           // the last block
    EXPECT_FALSE(run(*t, rw10(0x28, 255, 2), DataDirection::In, two).good());          // past the end
    EXPECT_FALSE(run(*t, rw10(0x2A, 0xFFFFFFFF, 1), DataDirection::Out, one).good());  // wraps
    const int writes = fakeMedia().counters.writes;
    std::vector<std::uint8_t> shortBuffer(1023);
    // Two blocks need 1024 bytes, but the buffer holds 1023. The unchanged writes counter shows
    // the request was refused before it reached the media layer.
    EXPECT_FALSE(run(*t, rw10(0x2A, 0, 2), DataDirection::Out, shortBuffer).good());
    EXPECT_EQ(fakeMedia().counters.writes, writes);  // refused before the media layer
    // A zero-block read with no data buffer succeeds.
    EXPECT_TRUE(run(*t, rw10(0x28, 0, 0)).good());   // nothing to move
}

TEST(HvscsiRequests, EachMediaOutcomeHasItsSense) {
    const struct {
        MediaStatus status;
        std::uint8_t key, asc;
        bool stillPresent;
    } cases[] = {
        {MEDIA_STUCK, 2, 0x3A, true},      {MEDIA_USB_NOT_READY, 2, 0x3A, false},
        {MEDIA_BAD_SECTOR, 3, 0x00, true}, {MEDIA_INVALID_COMMAND, 5, 0x20, true},
        {MEDIA_CHANGED, 6, 0x28, true},    {MEDIA_NO_MEDIA, 2, 0x3A, true},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.attach();
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        auto t = rig.target(0);
        ASSERT_TRUE(ready(*t).good());
        // A new Rig per case resets the fake media layer, so only this case's read status applies.
        fakeMedia().script.readStatus = c.status;
        std::vector<std::uint8_t> in(512);
        const auto r = run(*t, rw10(0x28, 0, 1), DataDirection::In, in);
        ASSERT_TRUE(r.senseValid) << c.status;
        EXPECT_EQ(senseKey(r), c.key) << c.status;
        EXPECT_EQ(asc(r), c.asc) << c.status;
        // 0xF0 is response code 0x70 (current error, fixed format) with the valid bit set.
        EXPECT_EQ(r.sense[0], 0xF0) << c.status;
        // Whether the player still counts as present shows in the next TEST UNIT READY.
        fakeMedia().script.readStatus = MEDIA_OK;
        const int queries = fakeMedia().counters.queries;
        run(*t, {0x00, 0, 0, 0, 0, 0});
        // A rise in queries means the driver still talked to the device. No rise means it treated
        // the player as absent.
        EXPECT_EQ(fakeMedia().counters.queries > queries, c.stillPresent) << c.status;
    }
}

TEST(HvscsiRequests, LowerStatusesBecomeMediaStatuses) {
    const struct {
        NTSTATUS lower;
        MediaStatus media;
    } cases[] = {
        {STATUS_SUCCESS, MEDIA_OK},
        {STATUS_DEVICE_BUSY, MEDIA_NO_MEDIA},
        {STATUS_DISK_CORRUPT_ERROR, MEDIA_BAD_SECTOR},
        {STATUS_GENERIC_NOT_MAPPED, MEDIA_CHANGED},
        {STATUS_CANCELLED, MEDIA_STUCK},
        {STATUS_DELETE_PENDING, MEDIA_USB_NOT_READY},
        {STATUS_DEVICE_DATA_ERROR, MEDIA_USB_NOT_READY},
        {STATUS_UNSUCCESSFUL, MEDIA_USB_NOT_READY},
    };
    for (const auto& c : cases) EXPECT_EQ(MapLowerStatus(c.lower), c.media) << std::hex << c.lower;
}

TEST(HvscsiRequests, APlayerThatStopsAnsweringIsCancelledAfterTwoSeconds) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    ASSERT_TRUE(ready(*t).good());
    // The read's reply never comes.
    rig.function->injectTransferFault(zu3diz::TransferFault::Stall, 1, 1);
    const machine::Millis before = rig.m.clock().now();
    std::vector<std::uint8_t> in(512);
    const auto r = run(*t, rw10(0x28, 0, 1), DataDirection::In, in);
    const machine::Millis took = rig.m.clock().now() - before;
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 2100);
    EXPECT_EQ(senseKey(r), 2);
    EXPECT_EQ(asc(r), 0x3A);
    // Exactly one transfer was cancelled, and none is left pending after the two-second timeout.
    EXPECT_EQ(rig.function->cancelledTransfers(), 1u);
    EXPECT_EQ(rig.device->pendingTransfers(), 0u);
    // The next TEST UNIT READY maps the medium again.
    const int maps = fakeMedia().counters.maps;
    auto again = run(*t, {0x00, 0, 0, 0, 0, 0});
    // After the cancellation the medium is mapped again, which brings back the unit attention.
    EXPECT_EQ(senseKey(again), 6);
    EXPECT_EQ(fakeMedia().counters.maps, maps + 1);
    EXPECT_TRUE(run(*t, {0x00, 0, 0, 0, 0, 0}).good());
}

TEST(HvscsiRequests, TooLittlePowerMarksThePlayerAbsent) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    ASSERT_TRUE(ready(*t).good());
    // Power is now reported as too low, so the next command that checks power fails.
    fakeMedia().script.powerOk = FALSE;
    const auto r = run(*t, {0x1E, 0, 0, 0, 1, 0});
    EXPECT_EQ(senseKey(r), 2);
    EXPECT_EQ(asc(r), 0x3A);
    const int queries = fakeMedia().counters.queries;
    EXPECT_EQ(senseKey(run(*t, {0x00, 0, 0, 0, 0, 0})), 2);
    EXPECT_EQ(fakeMedia().counters.queries, queries);  // absent: no device access
}

TEST(HvscsiRequests, AnUnpluggedPlayerStillAnswersInquiryAndLeavesNoPool) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    ASSERT_TRUE(ready(*t).good());
    // After unplug every pool allocation and every media object the driver created must already be
    // gone.
    rig.device->unplug();
    EXPECT_EQ(rig.kernel.leakReport(), "");
    EXPECT_EQ(fakeMedia().counters.destroyed, fakeMedia().counters.created);
    // INQUIRY is answered by the driver itself, with no device behind it.
    EXPECT_EQ(text(inquiry(*t), 8, 8), "ZQ-71___");
    const auto r = run(*t, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(senseKey(r), 2);
    EXPECT_EQ(asc(r), 0x3A);
    std::vector<std::uint8_t> sense(18);
    // REQUEST SENSE still succeeds and reports the not-ready key left by the last command.
    ASSERT_TRUE(run(*t, {0x03, 0, 0, 0, 18, 0}, DataDirection::In, sense).good());
    EXPECT_EQ(sense[2] & 0x0F, 2);
}

TEST(HvscsiRequests, UnpluggingDuringAStalledReadEndsItAndFreesEverything) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    ASSERT_TRUE(ready(*t).good());
    rig.function->injectTransferFault(zu3diz::TransferFault::Stall, 1, 1);
    storage::ScsiResult r;
    {
        // The reader thread is registered with the virtual clock before it starts. ThreadScope
        // then binds that record inside the thread.
        machine::Clock::ThreadRecord* rec = rig.m.clock().preRegister("reader");
        std::thread reader([&] {
            machine::Clock::ThreadScope scope(rig.m.clock(), rec);
            std::vector<std::uint8_t> in(512);
            r = run(*t, rw10(0x28, 0, 1), DataDirection::In, in);
        });
        // Let the read reach its stalled reply, then pull the cable.
        LARGE_INTEGER wait;
        // A negative value is a relative wait in 100 ns units, so -500 * 10000 is 500 ms.
        wait.QuadPart = -500 * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        EXPECT_EQ(rig.device->pendingTransfers(), 1u);
        rig.device->unplug();
        while (!r.senseValid && r.transport == storage::Transport::Ok) KeDelayExecutionThread(KernelMode, FALSE, &wait);
        reader.join();
    }
    EXPECT_EQ(senseKey(r), 2);
    EXPECT_EQ(rig.kernel.leakReport(), "");
}

// The USB driver fails the first transfer of a TEST UNIT READY at once, having
// completed its IRP (its completion routine ran inside IoCallDriver). The send
// was reported failed to the media layer: its completion must not also reach
// the media layers, where it would advance the next operation.
TEST(HvscsiRequests, ASendRefusedAtOnceHandsNoCompletionOn) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target(0);
    ASSERT_TRUE(ready(*t).good());
    // The first transfer fails at once, with its IRP already completed inside IoCallDriver.
    rig.function->injectTransferFault(zu3diz::TransferFault::Error, 1);
    const auto failed = run(*t, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(senseKey(failed), 2);
    // Marks the player present again, so the following TEST UNIT READY commands reach the device.
    rig.device->deviceCodeStarted();  // present again
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ready(*t).good()) << i;
    LARGE_INTEGER settle;
    // A 10 ms wait, during which all DPCs have run.
    settle.QuadPart = -10 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);  // every DPC has run
    std::lock_guard g(fakeMedia().lock);
    // Every send the media layer took has had exactly one completion handed on, with none doubled
    // by the refused send.
    EXPECT_EQ(fakeMedia().counters.completionsHandedOn, fakeMedia().counters.sendsTaken);
}

// Answers at the edges: a target the adapter does not show, MODE SENSE on the
// card target, and the error-log entry a mapping that finds no medium leaves.
TEST(HvscsiRequests, EdgesOfTheDriversOwnAnswers) {
    {
        Rig rig;
        rig.attach();
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);  // one target
        Srb inquiry({0x12, 0, 0, 0, 36, 0}, 36);
        // Only one target was loaded, so target 1 is not shown by the adapter.
        inquiry.srb.TargetId = 1;
        ASSERT_TRUE(rig.kernel.sendSrb(0, inquiry.srb));
        EXPECT_EQ(inquiry.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(inquiry.data[0], 0x20);                                            // qualifier 1: no device here
        EXPECT_EQ(std::count(inquiry.data.begin() + 1, inquiry.data.end(), 0), 35);  // nothing else written
    }
    {
        Rig rig;
        rig.attach();
        ASSERT_EQ(rig.load("2"), STATUS_SUCCESS);
        // With two targets, target 1 is the card target.
        auto card = rig.target(1);
        ASSERT_TRUE(card);
        ASSERT_TRUE(ready(*card).good());
        std::vector<std::uint8_t> all(52);
        // MODE SENSE on the card target answers not ready, ASC 0x3A, even after it passed TEST
        // UNIT READY.
        const auto r = run(*card, {0x1A, 0, 0x3F, 0, 52, 0}, DataDirection::In, all);
        EXPECT_EQ(senseKey(r), 2);
        EXPECT_EQ(asc(r), 0x3A);
    }
    {
        Rig rig;
        rig.attach();
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        rig.kernel.clearEventLog();
        // Mapping now finds no medium, so the first TEST UNIT READY fails with key 2.
        fakeMedia().script.mapStatus = MEDIA_NO_MEDIA;
        const auto r = run(*rig.target(0), {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(senseKey(r), 2);
        // Diagnostic output to stderr only; nothing is checked here.
        std::fprintf(stderr, "maps %d queries %d\n", fakeMedia().counters.maps, fakeMedia().counters.queries);
        for (auto& e : rig.kernel.eventLog()) std::fprintf(stderr, "log %s\n", e.text.c_str());
        for (auto& l : rig.m.debugLines()) std::fprintf(stderr, "dbg %s", l.c_str());
        const auto log = rig.kernel.eventLog();
        ASSERT_EQ(log.size(), 1u);  // written once, when the request completed
        EXPECT_EQ(log[0].errorCode, ULONG(SP_INTERNAL_ADAPTER_ERROR));
        EXPECT_EQ(log[0].targetId, 0);
        EXPECT_EQ(log[0].uniqueId, 0u);
        run(*rig.target(0), {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(rig.kernel.eventLog().size(), 2u);  // one entry per failed mapping
    }
}

// ---- Requests the disk class never sends --------------------------------------------

TEST(HvscsiPort, RequestsRefusedBeforeAnyHandler) {
    Rig rig;
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    const int queries = fakeMedia().counters.queries;
    // A 12-byte CDB is refused with invalid request. The unchanged queries count shows no handler
    // touched the device.
    Srb longCdb({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(rig.kernel.sendSrb(0, longCdb.srb));
    EXPECT_EQ(longCdb.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(fakeMedia().counters.queries, queries);

    // Abort fails, bus reset succeeds and device reset is refused.
    Srb abort({}, 0, SRB_FUNCTION_ABORT_COMMAND);
    ASSERT_TRUE(rig.kernel.sendSrb(0, abort.srb));
    EXPECT_EQ(abort.srb.SrbStatus, SRB_STATUS_ABORT_FAILED);

    Srb reset({}, 0, SRB_FUNCTION_RESET_BUS);
    ASSERT_TRUE(rig.kernel.sendSrb(0, reset.srb));
    EXPECT_EQ(reset.srb.SrbStatus, SRB_STATUS_SUCCESS);

    Srb device({}, 0, SRB_FUNCTION_RESET_DEVICE);
    ASSERT_TRUE(rig.kernel.sendSrb(0, device.srb));
    EXPECT_EQ(device.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);

    // A sense buffer too small for the sense data turns the check condition into a refusal.
    Srb small({0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // MODE SELECT(10) would otherwise end in a check condition with key 5.
    small.srb.SenseInfoBufferLength = 13;
    ASSERT_TRUE(rig.kernel.sendSrb(0, small.srb));
    EXPECT_EQ(small.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

TEST(HvscsiPort, AReadFillsTheSegmentsOfTheWindows98Port) {
    Rig rig(machine::Os::Win98);
    rig.attach();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    ASSERT_TRUE(ready(*rig.target(0)).good());
    {
        std::lock_guard g(fakeMedia().lock);
        // 64 blocks in which every byte of block k holds k+1, so each buffer's first and last
        // bytes show which blocks it received.
        fakeMedia().flashDisk.resize(64 * 512);
        for (std::size_t i = 0; i < fakeMedia().flashDisk.size(); ++i)
            fakeMedia().flashDisk[i] = std::uint8_t(i / 512 + 1);
    }
    std::vector<std::uint8_t> a(8 * 512), b(16 * 512), c(40 * 512);
    // The segment counts are in blocks: 8 + 16 + 40 = 64, which matches the read.
    SCSI_9X_SEGMENT segments[3] = {{8, a.data()}, {16, b.data()}, {40, c.data()}};
    SCSI_9X_REQUEST_PACKET packet{segments};
    Srb read(rw10(0x28, 0, 64), 64 * 512);
    read.srb.PortRequest9x = &packet;
    ASSERT_TRUE(rig.kernel.sendSrb(0, read.srb));
    ASSERT_EQ(read.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // a holds blocks 1 to 8, b holds 9 to 24 and c holds 25 to 64.
    EXPECT_EQ(a.front(), 1);
    EXPECT_EQ(a.back(), 8);
    EXPECT_EQ(b.front(), 9);
    EXPECT_EQ(b.back(), 24);
    EXPECT_EQ(c.front(), 25);
    EXPECT_EQ(c.back(), 64);

    // Segments that hold fewer blocks than the request are refused.
    SCSI_9X_SEGMENT shortList[2] = {{8, a.data()}, {0, nullptr}};
    packet.DataOrSegments = shortList;
    Srb write(rw10(0x2A, 0, 16), 16 * 512);
    write.srb.PortRequest9x = &packet;
    ASSERT_TRUE(rig.kernel.sendSrb(0, write.srb));
    EXPECT_EQ(write.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

}  // namespace
