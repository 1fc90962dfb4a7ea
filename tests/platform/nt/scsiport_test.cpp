/*
 * Exercises the emulated SCSI port layer through a small test miniport that testEntry registers
 * with ScsiPortInitialize. The checks cover validation of the registration record, parameters from
 * the service key, one request at a time, timeouts that end in a bus reset, and how sense data
 * gets reported. A Rig builds a virtual-clock machine and its kernel and points the global gCtl at
 * its own Control. The miniport callbacks read their settings from that Control and bump its
 * counters, so a second live Rig would redirect them. Tests send CDBs through the kernel's
 * ScsiTarget objects with run(), often from EmulatedThread workers, so virtual time moves while
 * those workers block.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/nt/miniport.h"
#include "platform/nt/srb_9x.h"
#include "tests/platform/nt/nt_support.h"

using nttest::EmulatedThread;
using nttest::relativeMs;

namespace {

// ---- A tiny miniport --------------------------------------------------------
// INQUIRY answers at once (a disk for targets below presentTargets, LUN 0);
// TEST UNIT READY completes on the third tick of its 10 ms timer; READ never
// completes; REQUEST SENSE answers ILLEGAL REQUEST; any other command ends in
// CHECK CONDITION, with sense of its own when the miniport does auto sense.

struct TestExt {
    // The request the miniport is holding open: a TEST UNIT READY waiting on its ticks, or a READ
    // that is never answered. It is null when the miniport is idle, and testResetBus clears it.
    PSCSI_REQUEST_BLOCK current;
    // Timer ticks left before the held TEST UNIT READY completes; testStartIo sets it to kTicks.
    int ticksLeft;
};

// The first group is set by a test before load(); the second group is what the callbacks record.
// The counters are atomic because callbacks run on emulated threads.
struct Control {
    // By default the record ends just before HwAdapterControl, so the port is handed a record
    // shorter than the full structure.
    ULONG initSize = offsetof(HW_INITIALIZATION_DATA, HwAdapterControl);
    bool omitStartIo = false;
    ULONG extensionSize = sizeof(TestExt);
    // Returned by testFindAdapter; SP_RETURN_ERROR also writes an event-log entry first.
    ULONG findResult = SP_RETURN_FOUND;
    bool autoSense = true;
    // Targets with an id below this answer INQUIRY as a disk; the rest report no device.
    UCHAR presentTargets = 1;

    bool argumentGiven = false;
    std::string argument;
    // MaximumNumberOfTargets as the port offered it in the configuration passed to HwFindAdapter.
    UCHAR offeredTargets = 0;
    // The device extension seen in HwFindAdapter; the death test uses it to notify from outside
    // any callback.
    PVOID extension = nullptr;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> startIo{0};
    std::atomic<int> resets{0};
    std::atomic<int> abortsWhileBusy{0};
    // Counts StartIo requests whose path, target and LUN have no logical-unit extension according
    // to ScsiPortGetLogicalUnit.
    std::atomic<int> missingLu{0};
    std::atomic<int> packet9x{-1};  // 1: the 98/Me packet points at the data, 0: it does not, -1: none
};
// Set by the Rig constructor and cleared by its destructor. The callbacks dereference it
// unchecked, so miniport code may run only while a Rig is alive.
Control* gCtl = nullptr;

// 3 ticks of 10,000 µs make each TEST UNIT READY take 30 ms on the virtual clock.
constexpr int kTicks = 3;
constexpr ULONG kTickMicroseconds = 10000;

// Reports the SRB as done and then asks for the next request. Until NextRequest is sent, the
// miniport has not said it can take another request.
void complete(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR status) {
    srb->SrbStatus = status;
    ScsiPortNotification(RequestComplete, ext, srb);
    ScsiPortNotification(NextRequest, ext);
}

// Fixed-format current sense (0x70) with an additional length of 10, giving 18 bytes. The key goes
// in byte 2 and the ASC in byte 12, which is where the tests read them.
void fillSense(std::uint8_t* s, UCHAR key, UCHAR asc) {
    std::memset(s, 0, 18);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
}

// fetch_add returns the previous count, so a nonzero value means another callback was already
// inside, for example the timer and StartIo running at the same time.
struct Inside {  // counts calls into the miniport that overlap
    Inside() {
        if (gCtl->inside.fetch_add(1) != 0) ++gCtl->overlaps;
    }
    ~Inside() { --gCtl->inside; }
};

// Starting from 3, calls at 10 and 20 ms bring ticksLeft to 2 and then 1 and re-arm the timer. The
// call at 30 ms reaches 0 and completes. A tick that arrives after a reset finds current null and
// does nothing.
VOID testTimer(PVOID ext) {
    Inside in;
    auto* x = static_cast<TestExt*>(ext);
    if (!x->current) return;
    if (--x->ticksLeft > 0) {
        ScsiPortNotification(RequestTimerCall, ext, testTimer, kTickMicroseconds);
        return;
    }
    x->current->ScsiStatus = SCSISTAT_GOOD;
    // std::exchange nulls current before complete() sends NextRequest, so the miniport already
    // reads as idle when the port may start another request.
    complete(ext, std::exchange(x->current, nullptr), SRB_STATUS_SUCCESS);
}

BOOLEAN testStartIo(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
    Inside in;
    ++gCtl->startIo;
    auto* x = static_cast<TestExt*>(ext);
    if (!ScsiPortGetLogicalUnit(ext, srb->PathId, srb->TargetId, srb->Lun)) ++gCtl->missingLu;
    // While another request is held, the abort is parked: it is neither completed nor followed by
    // NextRequest. It ends only when testResetBus completes everything outstanding with
    // SRB_STATUS_BUS_RESET. When the miniport is idle, the abort fails at once.
    if (srb->Function == SRB_FUNCTION_ABORT_COMMAND) {
        if (x->current)
            ++gCtl->abortsWhileBusy;  // stays outstanding until the bus is reset
        else
            complete(ext, srb, SRB_STATUS_ABORT_FAILED);
        return TRUE;
    }
    // The port sent a new request before NextRequest freed the miniport.
    if (x->current) ++gCtl->overlaps;  // a second request while one runs
    auto* data = static_cast<std::uint8_t*>(srb->DataBuffer);
    switch (srb->Cdb[0]) {
        case 0x12:
            // Left at -1 when the port supplies no 98/Me packet, as on XP.
            if (srb->PortRequest9x) gCtl->packet9x = srb->PortRequest9x->DataOrSegments == srb->DataBuffer;
            // The whole buffer is zeroed, then "TESTVEND" fills bytes 8–15 for a present target at
            // LUN 0. Otherwise byte 0 is set to 0x7F, the SCSI peripheral byte for a LUN with no
            // device.
            std::memset(data, 0, srb->DataTransferLength);
            if (srb->TargetId < gCtl->presentTargets && srb->Lun == 0)
                std::memcpy(data + 8, "TESTVEND", 8);
            else
                data[0] = 0x7F;
            complete(ext, srb, SRB_STATUS_SUCCESS);
            break;
        // TEST UNIT READY is held and the timer is armed. No NextRequest is sent until testTimer
        // completes it 30 ms later, which keeps a second request out in the meantime.
        case 0x00:
            x->current = srb;
            x->ticksLeft = kTicks;
            ScsiPortNotification(RequestTimerCall, ext, testTimer, kTickMicroseconds);
            break;
        // READ is held and never answered, so it ends only through the port's timeout and the bus
        // reset that follows.
        case 0x28: x->current = srb; break;
        // This is the port's own REQUEST SENSE: ILLEGAL REQUEST (key 5) with ASC 0x20, and the
        // length trimmed to the 18 bytes written.
        case 0x03:
            fillSense(data, 5, 0x20);
            srb->DataTransferLength = 18;
            complete(ext, srb, SRB_STATUS_SUCCESS);
            break;
        // With autoSense on, the miniport writes key 6 and ASC 0x28 into SenseInfoBuffer itself.
        // With it off, the port must fetch sense with a REQUEST SENSE, which is why
        // CheckConditionCarriesSense expects two StartIo calls.
        default: {
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            UCHAR status = SRB_STATUS_ERROR;
            if (gCtl->autoSense) {
                fillSense(static_cast<std::uint8_t*>(srb->SenseInfoBuffer), 6, 0x28);
                status |= SRB_STATUS_AUTOSENSE_VALID;
            }
            complete(ext, srb, status);
        }
    }
    return TRUE;
}

// The 0xFF target and LUN wildcards complete everything outstanding on the path, both the held
// request and any parked abort. Clearing current and sending NextRequest then lets new requests
// through.
BOOLEAN testResetBus(PVOID ext, ULONG pathId) {
    Inside in;
    ++gCtl->resets;
    ScsiPortCompleteRequest(ext, static_cast<UCHAR>(pathId), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    static_cast<TestExt*>(ext)->current = nullptr;
    ScsiPortNotification(NextRequest, ext);
    return TRUE;
}

// The port counts this report, so portStats(0).resetsDetected is 1 after load.
BOOLEAN testInitialize(PVOID ext) {
    ScsiPortNotification(ResetDetected, ext);
    return TRUE;
}

// The MaximumTransferLength set here is what ScsiTarget::maxTransferBytes reports. Setting *again
// to FALSE ends the search after one adapter.
ULONG testFindAdapter(PVOID ext, PVOID, PVOID, PCHAR argument, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
    gCtl->extension = ext;
    gCtl->argumentGiven = argument != nullptr;
    if (argument) gCtl->argument = argument;
    gCtl->offeredTargets = config->MaximumNumberOfTargets;
    // The 7 passed here is what AdapterNotFoundLeavesItsErrorInTheEventLog reads back as
    // log[0].targetId.
    if (gCtl->findResult == SP_RETURN_ERROR) ScsiPortLogError(ext, nullptr, 0, 7, 0, SP_INTERNAL_ADAPTER_ERROR, 0);
    config->MaximumTransferLength = 0x10000;
    config->InitiatorBusId[0] = 7;
    *again = FALSE;
    return gCtl->findResult;
}

// The driver entry handed to loadDriver. The record is zeroed first, so every routine not set here
// is null.
NTSTATUS testEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    HW_INITIALIZATION_DATA data;
    std::memset(&data, 0, sizeof(data));
    data.HwInitializationDataSize = gCtl->initSize;
    data.AdapterInterfaceType = Isa;
    data.HwInitialize = testInitialize;
    data.HwStartIo = gCtl->omitStartIo ? nullptr : testStartIo;
    data.HwFindAdapter = testFindAdapter;
    data.HwResetBus = testResetBus;
    data.DeviceExtensionSize = gCtl->extensionSize;
    data.SpecificLuExtensionSize = 16;
    data.NumberOfAccessRanges = 1;
    data.MapBuffers = TRUE;
    data.AutoRequestSense = gCtl->autoSense;
    return static_cast<NTSTATUS>(ScsiPortInitialize(driver, registryPath, &data, nullptr));
}

// The Parameters\Device key of the "tmini" service, the name load() registers under; the test
// writes DriverParameter and NumberOfTargets here.
constexpr const char* kDeviceKey = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\tmini\\Parameters\\Device";

// A machine, its kernel and the test miniport; load() registers the miniport.
struct Rig {
    // gCtl is set in the constructor body, after every member, ctl included, has been built.
    explicit Rig(machine::Os os = machine::Os::WinXP) : m(machine::Clock::Mode::Virtual, os), kernel(m) { gCtl = &ctl; }
    ~Rig() { gCtl = nullptr; }
    NTSTATUS load() { return kernel.loadDriver("tmini", testEntry); }
    // Returns the unit the kernel built for this target id, or null if there is none.
    std::shared_ptr<storage::ScsiTarget> target(UCHAR id = 0) {
        for (auto& u : kernel.scsiUnits())
            if (u.targetId == id) return u.target;
        return nullptr;
    }
    machine::Machine m;
    nt::Kernel kernel;
    Control ctl;
};

// Only the opcode byte of the 10-byte CDB is set. READ (0x28) gets a 512-byte inbound buffer;
// every other opcode moves no data.
storage::ScsiResult run(storage::ScsiTarget& t, std::uint8_t op, std::uint32_t timeoutSeconds = 10) {
    std::uint8_t cdb[10] = {op};
    std::uint8_t data[512] = {};
    return t.execute({std::span<const std::uint8_t>(cdb, 10),
                      op == 0x28 ? storage::DataDirection::In : storage::DataDirection::None,
                      op == 0x28 ? std::span<std::uint8_t>(data) : std::span<std::uint8_t>(), timeoutSeconds});
}

// ---- Registration ----------------------------------------------------------------

TEST(ScsiPortInit, InitialisationDataIsValidated) {
    struct Case {
        const char* what;
        void (*set)(Control&);
        NTSTATUS want;
        const char* message;
    } cases[] = {
        {"size beyond the record", [](Control& c) { c.initSize = sizeof(HW_INITIALIZATION_DATA) + 4; },
         STATUS_REVISION_MISMATCH, "HwInitializationDataSize"},
        {"no start routine", [](Control& c) { c.omitStartIo = true; }, STATUS_REVISION_MISMATCH, "are required"},
        {"huge extension", [](Control& c) { c.extensionSize = 2u << 20; }, STATUS_INVALID_PARAMETER, "extension size"},
        {"full record", [](Control& c) { c.initSize = sizeof(HW_INITIALIZATION_DATA); }, STATUS_SUCCESS, nullptr},
    };
    // A fresh Rig for each case, because the settings and the kernel's state belong to one load.
    for (const Case& c : cases) {
        Rig rig;
        c.set(rig.ctl);
        EXPECT_EQ(rig.load(), c.want) << c.what;
        // A rejected record must leave its reason in the last debug line and must never reach
        // StartIo.
        if (c.message) {
            ASSERT_FALSE(rig.m.debugLines().empty()) << c.what;
            EXPECT_NE(rig.m.debugLines().back().find(c.message), std::string::npos) << rig.m.debugLines().back();
            EXPECT_EQ(rig.ctl.startIo, 0) << c.what;
        }
    }
}

TEST(ScsiPortInit, ArgumentStringAndTargetsComeFromTheServiceKey) {
    struct Case {
        machine::Os os;
        const char* argument;   // DriverParameter, or none
        std::uint32_t targets;  // NumberOfTargets, 0: none
        UCHAR present;
        UCHAR wantOffered;
        std::size_t wantUnits;
        int wantPacket;
    } cases[] = {
        {machine::Os::WinXP, "2", 2, 2, 2, 2, -1},
        {machine::Os::WinXP, nullptr, 0, 1, 8, 1, -1},
        {machine::Os::Win98, "x", 0, 3, 8, 3, 1},
    };
    // XP with DriverParameter "2" and NumberOfTargets 2 offers 2 targets and finds 2 units. XP
    // with neither offers 8 and finds the 1 present target. On 98, the 3 present targets are
    // found, and INQUIRY receives a packet that points at the data.
    for (const Case& c : cases) {
        Rig rig(c.os);
        rig.ctl.presentTargets = c.present;
        if (c.argument) rig.m.registry().setString(kDeviceKey, "DriverParameter", c.argument);
        if (c.targets) rig.m.registry().setDword(kDeviceKey, "NumberOfTargets", c.targets);
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        EXPECT_EQ(rig.ctl.argumentGiven, c.argument != nullptr);
        if (c.argument) {
            EXPECT_EQ(rig.ctl.argument, c.argument);
        }
        EXPECT_EQ(rig.ctl.offeredTargets, c.wantOffered);
        const auto units = rig.kernel.scsiUnits();
        ASSERT_EQ(units.size(), c.wantUnits);
        for (std::size_t i = 0; i < units.size(); ++i) {
            // Units come back ordered by target id starting at 0.
            EXPECT_EQ(units[i].targetId, i);
            EXPECT_EQ(units[i].service, "tmini");
            EXPECT_EQ(std::string(units[i].inquiry.begin() + 8, units[i].inquiry.begin() + 16), "TESTVEND");
            EXPECT_EQ(units[i].target->maxTransferBytes(), 0x10000u);
        }
        EXPECT_EQ(rig.ctl.missingLu, 0);
        EXPECT_EQ(rig.ctl.packet9x, c.wantPacket);
        EXPECT_EQ(rig.kernel.portStats(0).resetsDetected, 1u);  // from HwInitialize
    }
}

// The port turns SP_RETURN_ERROR into STATUS_NO_SUCH_DEVICE, creates no adapter and keeps the
// miniport's logged error.
TEST(ScsiPortInit, AdapterNotFoundLeavesItsErrorInTheEventLog) {
    Rig rig;
    rig.ctl.findResult = SP_RETURN_ERROR;
    EXPECT_EQ(rig.load(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(rig.kernel.scsiAdapterCount(), 0);
    const auto log = rig.kernel.eventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].source, "tmini");
    EXPECT_EQ(log[0].errorCode, SP_INTERNAL_ADAPTER_ERROR);
    EXPECT_EQ(log[0].targetId, 7);
    EXPECT_NE(log[0].text.find("SP_INTERNAL_ADAPTER_ERROR"), std::string::npos);
}

// ---- Requests ------------------------------------------------------------------

TEST(ScsiPortRequests, OneRequestAtATimeCompletedFromTheMiniportTimer) {
    // Each TEST UNIT READY holds the miniport for 30 ms, so if they run strictly one after the
    // other, the clock ends at 60.
    Rig rig;
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target();
    storage::ScsiResult a, b;
    {
        // Leaving this block runs both destructors, which wait on the virtual clock until each
        // worker has finished.
        EmulatedThread first(rig.m, [&] { a = run(*t, 0x00); });
        EmulatedThread second(rig.m, [&] { b = run(*t, 0x00); });
    }
    EXPECT_TRUE(a.good());
    EXPECT_TRUE(b.good());
    EXPECT_EQ(rig.ctl.overlaps, 0);
    // Three 10 ms ticks each, one request after the other.
    EXPECT_EQ(rig.m.clock().now(), 2 * kTicks * 10);
}

// The READ has a 3-second timeout; the abort has 10 seconds.
TEST(ScsiPortRequests, TimedOutRequestResetsTheBusAndAbortWaitsForIt) {
    Rig rig;
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto t = rig.target();
    storage::ScsiResult read;
    SCSI_REQUEST_BLOCK abort{};
    {
        EmulatedThread reader(rig.m, [&] { read = run(*t, 0x28, 3); });
        LARGE_INTEGER ms = relativeMs(1);
        // Sleeping 1 ms on the virtual clock lets the reader's READ reach the miniport before the
        // abort is sent.
        KeDelayExecutionThread(KernelMode, FALSE, &ms);  // the read is with the miniport now
        abort.Function = SRB_FUNCTION_ABORT_COMMAND;
        abort.TimeOutValue = 10;
        // The abort is parked behind the held READ, so this call returns only once the timeout's
        // bus reset completes it.
        ASSERT_TRUE(rig.kernel.sendSrb(0, abort));  // returns when the reset ends it
    }
    EXPECT_EQ(read.transport, storage::Transport::Timeout);
    EXPECT_EQ(abort.SrbStatus, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(rig.ctl.abortsWhileBusy, 1);
    EXPECT_EQ(rig.ctl.resets, 1);
    // 3000 ms is the READ's 3-second timeout, so the abort's own 10-second limit never ran out.
    EXPECT_EQ(rig.m.clock().now(), 3000);
    EXPECT_EQ(rig.kernel.portStats(0).busResets, 1u);
    const auto log = rig.kernel.eventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].errorCode, SP_REQUEST_TIMEOUT);
    // The adapter takes requests again after the reset.
    EXPECT_TRUE(run(*t, 0x00).good());
}

// With miniport sense: key 6, ASC 0x28, one StartIo. Without it, the port's REQUEST SENSE yields
// key 5, ASC 0x20, and two StartIo calls.
TEST(ScsiPortRequests, CheckConditionCarriesSense) {
    struct Case {
        bool miniportSense;
        UCHAR wantKey, wantAsc;
        int wantStartIo;  // the command, plus the port's REQUEST SENSE when the miniport has no sense of its own
    } cases[] = {{true, 6, 0x28, 1}, {false, 5, 0x20, 2}};
    for (const Case& c : cases) {
        Rig rig;
        rig.ctl.autoSense = c.miniportSense;
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        // StartIo is counted only after load, because the INQUIRY during load also passes through
        // StartIo.
        const int before = rig.ctl.startIo;
        const storage::ScsiResult r = run(*rig.target(), 0x55);
        EXPECT_EQ(r.transport, storage::Transport::Ok);
        EXPECT_EQ(r.scsiStatus, storage::kScsiStatusCheckCondition);
        ASSERT_TRUE(r.senseValid) << c.miniportSense;
        EXPECT_EQ(r.sense[2] & 0x0F, c.wantKey);
        EXPECT_EQ(r.sense[12], c.wantAsc);
        EXPECT_EQ(rig.ctl.startIo - before, c.wantStartIo);
    }
}

// The "threadsafe" style runs the statement in a re-executed child process. The call comes from
// the test thread rather than from a miniport callback, so the machine must stop with this
// message.
TEST(ScsiPortDeathTest, NotificationOutsideThePortsSerialisationStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Rig rig;
            rig.load();
            ScsiPortNotification(NextRequest, rig.ctl.extension);
        },
        "SCSI_PORT_CONTEXT: ScsiPortNotification called outside HwStartIo");
}

}  // namespace
