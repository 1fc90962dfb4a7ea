/*
 * Exercises the emulated NT kernel on a machine::Machine: timers, DPCs and events on the machine's
 * clock, interlocked lists, IRPs sent to a lower driver loaded through nt::Kernel::loadDriver,
 * pool leak reports and fault stops, registry reads, files on an emulated drive C, WDM version
 * answers and DbgPrint output. Each fixture builds a fresh Machine and Kernel, and the base
 * TearDown requires an empty leak report, so a test must free every pool block and IRP it
 * allocates. Waits do not take wall time: the clock reads exactly the due time of whatever ended
 * the wait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/nt/pool_tag.h"
#include "tests/platform/nt/nt_support.h"

namespace fs = std::filesystem;
using nttest::EmulatedThread;
using nttest::Name;
using nttest::relativeMs;

namespace {

// Base fixture for most tests. Derived fixtures release their own objects first and call this
// TearDown last, so the leak check sees only what the test itself left behind.
class Kernel : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(kernel.leakReport(), ""); }
    machine::Machine m;
    // Must follow m: members are built in declaration order, and the kernel takes the machine when
    // it is constructed.
    nt::Kernel kernel{m};
};

// ---- DPCs, timers, events on the machine's clock ------------------------------

struct DpcRecord {
    // recordDpc signals event so a test can wait for the DPC. runs counts every run. irql holds
    // the IRQL seen by the latest run and stays -1 until one runs.
    KEVENT event;
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
};

// DPC routine shared by the timer and queue tests; context must be a DpcRecord. It stores the IRQL
// and the count before signalling, so a waiter woken by the event already sees both values.
VOID recordDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<DpcRecord*>(context);
    r->irql = KeGetCurrentIrql();
    ++r->runs;
    KeSetEvent(&r->event, IO_NO_INCREMENT, FALSE);
}

// The wait has no time-out and can end only when the DPC runs, so the clock must read exactly the
// 50 ms due time.
TEST_F(Kernel, TimerQueuesItsDpcAtItsDueTimeOnTheClock) {
    DpcRecord rec;
    KeInitializeEvent(&rec.event, NotificationEvent, FALSE);
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, recordDpc, &rec);
    KeInitializeTimer(&timer);
    // FALSE because the timer was not already set.
    EXPECT_FALSE(KeSetTimer(&timer, relativeMs(50), &dpc));
    EXPECT_EQ(KeWaitForSingleObject(&rec.event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m.clock().now(), 50);
    EXPECT_EQ(rec.irql, DISPATCH_LEVEL);
    // The expired timer stays signalled even though its DPC has also run.
    EXPECT_TRUE(KeReadStateTimer(&timer));

    // A cancelled timer never runs its DPC; a relative wait times out at its deadline.
    KeResetEvent(&rec.event);
    KeSetTimer(&timer, relativeMs(30), &dpc);
    // TRUE because the 30 ms timer was still pending when it was cancelled.
    EXPECT_TRUE(KeCancelTimer(&timer));
    LARGE_INTEGER wait = relativeMs(100);
    EXPECT_EQ(KeWaitForSingleObject(&rec.event, Executive, KernelMode, FALSE, &wait), STATUS_TIMEOUT);
    // The 100 ms wait starts at 50 ms and ends at 150; runs staying at 1 shows the cancelled timer
    // never fired.
    EXPECT_EQ(m.clock().now(), 150);
    EXPECT_EQ(rec.runs, 1);
}

// A second thread delays 500 ms and then sets the event. The main wait is bounded at 2000 ms and
// must end at 500.
TEST_F(Kernel, SynchronizationEventWakesOneWaitAndDelayMovesTheClock) {
    KEVENT ev;
    KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
    // The emulated thread runs on the same machine, so its delay moves the clock that the main
    // wait uses.
    EmulatedThread setter(m, [&] {
        LARGE_INTEGER d = relativeMs(500);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER twoSeconds = relativeMs(2000);
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &twoSeconds), STATUS_SUCCESS);
    EXPECT_EQ(m.clock().now(), 500);
    LARGE_INTEGER zero{};
    // A zero time-out polls without blocking. STATUS_TIMEOUT shows the synchronization event reset
    // itself when it released the first wait.
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);  // consumed
    // Join the setter before the fixture's leak check and destruction.
    setter.wait();
}

// A thread that waits for its own event sleeps through everything else the machine
// does meanwhile: DPCs queued and run, timers expiring with their DPCs, other events
// set, another thread's delays that move the clock. Its wait block wakes it once,
// when its event is set.
TEST_F(Kernel, AWaitWakesOnlyForItsOwnEvent) {
    // Each round delays 5 ms, so the clock ends at 5 * 40 = 200 ms.
    constexpr int kRounds = 40;
    KEVENT mine, other;
    KeInitializeEvent(&mine, NotificationEvent, FALSE);
    // A synchronization event, so the busy thread can set it and consume it again within each
    // round.
    KeInitializeEvent(&other, SynchronizationEvent, FALSE);
    DpcRecord queued, timed;
    KeInitializeEvent(&queued.event, NotificationEvent, FALSE);
    KeInitializeEvent(&timed.event, NotificationEvent, FALSE);
    KDPC queuedDpc, timedDpc;
    KeInitializeDpc(&queuedDpc, recordDpc, &queued);
    KeInitializeDpc(&timedDpc, recordDpc, &timed);
    KTIMER timer;
    KeInitializeTimer(&timer);

    // Wake counter of this thread's clock record. Only its change across the wait is checked, so
    // wakes from before the wait do not count.
    machine::Clock::ThreadRecord* self = machine::Clock::currentThread();
    ASSERT_NE(self, nullptr);
    const std::uint64_t before = self->wakes.load(std::memory_order_relaxed);
    EmulatedThread busy(m, [&] {
        for (int i = 0; i < kRounds; ++i) {
            // Queued again each round. queued.runs reaching kRounds shows each insert ran before
            // the next round's insert.
            KeInsertQueueDpc(&queuedDpc, nullptr, nullptr);
            // Re-armed each round after it expired in the previous round, so it fires once per
            // round and timed.runs reaches kRounds.
            KeSetTimer(&timer, relativeMs(2), &timedDpc);
            KeSetEvent(&other, IO_NO_INCREMENT, FALSE);
            LARGE_INTEGER zero{};
            KeWaitForSingleObject(&other, Executive, KernelMode, FALSE, &zero);  // consumed again
            LARGE_INTEGER delay = relativeMs(5);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);  // the timer expires meanwhile
        }
        KeSetEvent(&mine, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&mine, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(self->wakes.load(std::memory_order_relaxed) - before, 1u);
    // Only the busy thread's delays moved the clock, 40 rounds of 5 ms each.
    EXPECT_EQ(m.clock().now(), 5 * kRounds);
    // Join first, so every round the busy thread ran is counted before the DPC counts are read.
    busy.wait();
    EXPECT_EQ(queued.runs, kRounds);
    EXPECT_EQ(timed.runs, kRounds);
}

// Items 2 and 3 go in at the tail and item 1 at the head, so removing from the head must give 1,
// 2, 3.
TEST_F(Kernel, InterlockedListKeepsOrderUnderItsSpinLock) {
    struct Item {
        LIST_ENTRY link;
        int n;
    } items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    InitializeListHead(&head);
    KeInitializeSpinLock(&lock);
    // nullptr because the list was empty before this insert.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[1].link, &lock), nullptr);
    ExInterlockedInsertTailList(&head, &items[2].link, &lock);
    ExInterlockedInsertHeadList(&head, &items[0].link, &lock);
    for (int want = 1; want <= 3; ++want) {
        PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(CONTAINING_RECORD(e, Item, link)->n, want);
    }
    // An emptied list gives nullptr, not the list head itself.
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    // Every interlocked call released its spin lock and restored the IRQL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// ---- IRPs: a lower driver and a caller that owns its requests -----------------

// The lower driver: reads fill the buffer described by the MDL; a read of
// length 0 stays pending until cancelled; control code 0x222014 answers
// 8 bytes, control code 0x22201C answers only after 100 ms, from a DPC.
struct Lower {
    // device is filled by lowerEntry through IoCreateDevice. held is the single IRP kept pending:
    // either a zero-length read waiting to be cancelled, or a delayed control request waiting for
    // the timer. timer and dpc deliver the delayed answer and are initialised in Irps::SetUp.
    PDEVICE_OBJECT device = nullptr;
    PIRP held = nullptr;
    KTIMER timer;
    KDPC dpc;
};
// Driver routines get no context, so they reach the fixture's Lower through this pointer. Irps
// sets it in SetUp and clears it in TearDown.
Lower* gLower = nullptr;

// Cancel routine for a held read. It releases the cancel spin lock first, at the IRQL saved in the
// IRP. It then clears held so nothing else completes the IRP, and completes it as cancelled with 0
// bytes.
VOID lowerCancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    gLower->held = nullptr;
    irp->IoStatus = {STATUS_CANCELLED, 0};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Runs from the timer 100 ms after lowerControl held the request. It takes the held IRP, clearing
// held, writes the 4-byte value 1 into the system buffer, and completes with 4 bytes of
// information.
VOID lowerLateDpc(PKDPC, PVOID, PVOID, PVOID) {
    PIRP irp = std::exchange(gLower->held, nullptr);
    std::uint32_t status = 1;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &status, 4);
    irp->IoStatus = {STATUS_SUCCESS, 4};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// A zero-length read is marked pending and kept with a cancel routine, and the routine returns
// STATUS_PENDING. Any other length fills each byte through the MDL with its index mod 256 (byte 63
// holds 63) and completes at once.
NTSTATUS lowerRead(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->Parameters.Read.Length == 0) {
        IoMarkIrpPending(irp);
        gLower->held = irp;
        IoSetCancelRoutine(irp, lowerCancel);
        return STATUS_PENDING;
    }
    auto* p = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    for (ULONG i = 0; i < sl->Parameters.Read.Length; ++i) p[i] = static_cast<std::uint8_t>(i);
    irp->IoStatus = {STATUS_SUCCESS, sl->Parameters.Read.Length};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS lowerControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // Only this code is deferred. Every other control code gets the immediate 8-byte answer.
    if (sl->Parameters.DeviceIoControl.IoControlCode == 0x22201C) {
        IoMarkIrpPending(irp);
        gLower->held = irp;
        // Same pattern as a held read: mark it pending, keep the IRP, and arm the timer whose DPC
        // completes it.
        KeSetTimer(&gLower->timer, relativeMs(100), &gLower->dpc);
        return STATUS_PENDING;
    }
    const std::uint8_t answer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The answer goes into the shared system buffer; the caller's output buffer shows these bytes
    // after completion.
    std::memcpy(irp->AssociatedIrp.SystemBuffer, answer, sizeof(answer));
    irp->IoStatus = {STATUS_SUCCESS, sizeof(answer)};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Driver entry for loadDriver. It installs the read and internal control dispatch routines and
// creates the named device into gLower->device, so gLower must already point at the fixture's
// Lower.
NTSTATUS lowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_READ] = lowerRead;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = lowerControl;
    Name name("\\Device\\ZQ71u3");
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &gLower->device);
}

struct Owner {
    // done is signalled by ownerDone. status starts as STATUS_PENDING, so a test can tell the
    // routine has not run yet. sawDevice starts as a non-null marker, so reading nullptr proves
    // the routine stored a value.
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    PDEVICE_OBJECT sawDevice = reinterpret_cast<PDEVICE_OBJECT>(1);
};

// Completion routine for an IRP the caller allocated itself. It copies the final status and
// device, frees the MDL and then the IRP, and signals done. STATUS_MORE_PROCESSING_REQUIRED stops
// completion from touching the IRP further, which matters because it has just been freed.
NTSTATUS ownerDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* o = static_cast<Owner*>(context);
    o->status = irp->IoStatus.Status;
    o->sawDevice = device;
    IoFreeMdl(irp->MdlAddress);
    IoFreeIrp(irp);
    KeSetEvent(&o->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class Irps : public Kernel {
protected:
    // gLower must be set before loadDriver, because lowerEntry writes through it. The lookups
    // check a name with no device and the created name in another case, so device names match
    // without regard to case.
    void SetUp() override {
        gLower = &lower;
        KeInitializeTimer(&lower.timer);
        KeInitializeDpc(&lower.dpc, lowerLateDpc, nullptr);
        ASSERT_EQ(kernel.loadDriver("Zu3Diz", lowerEntry), STATUS_SUCCESS);
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT dev = nullptr;
        Name absent("\\Device\\ZQ71u0"), present("\\device\\zq71U3");
        EXPECT_EQ(IoGetDeviceObjectPointer(&absent, FILE_ALL_ACCESS, &file, &dev), STATUS_OBJECT_NAME_NOT_FOUND);
        ASSERT_EQ(IoGetDeviceObjectPointer(&present, FILE_ALL_ACCESS, &file, &dev), STATUS_SUCCESS);
        EXPECT_EQ(dev, lower.device);
        // The lookup returned a referenced file object; dereferencing it keeps the leak report
        // empty.
        ObDereferenceObject(file);
    }
    void TearDown() override {
        // Delete the device before the base leak check runs.
        IoDeleteDevice(lower.device);
        gLower = nullptr;
        Kernel::TearDown();
    }

    // Sends a read the way a driver that owns its IRP does; returns what IoCallDriver returned.
    NTSTATUS sendRead(Owner& o, PVOID buffer, ULONG length) {
        KeInitializeEvent(&o.done, NotificationEvent, FALSE);
        // One stack location more than the lower device needs, so the owner has a location of its
        // own for the completion routine. The read parameters go in the next location, which the
        // lower driver sees as current.
        PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower.device->StackSize + 1), FALSE);
        PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
        sl->MajorFunction = IRP_MJ_READ;
        sl->Parameters.Read.Length = length;
        // Passing the IRP attaches the MDL as irp->MdlAddress; lowerRead maps it and ownerDone
        // frees it.
        IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        MmBuildMdlForNonPagedPool(irp->MdlAddress);
        // Invoked on success, error and cancel, so every path frees the IRP.
        IoSetCompletionRoutine(irp, ownerDone, &o, TRUE, TRUE, TRUE);
        // Kept so a test can cancel the pending request.
        last = irp;
        return IoCallDriver(lower.device, irp);
    }

    Lower lower;
    PIRP last = nullptr;
};

TEST_F(Irps, CompletionRoutineKeepsAndFreesTheOwnersRequest) {
    auto* buffer = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 64, poolTag("Wdm ")));
    Owner o;
    // The 64-byte read completes inside IoCallDriver, so ownerDone has already run when the call
    // returns.
    EXPECT_EQ(sendRead(o, buffer, 64), STATUS_SUCCESS);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.sawDevice, nullptr);  // the owner's own location has no device above it
    EXPECT_EQ(buffer[63], 63);
    ExFreePoolWithTag(buffer, poolTag("Wdm "));
}

TEST_F(Irps, CancelledRequestCompletesThroughTheOwnersRoutine) {
    auto* buffer = ExAllocatePoolWithTag(NonPagedPool, 16, poolTag("Wdm "));
    Owner o;
    // A zero length makes the lower driver hold the IRP pending with its cancel routine.
    EXPECT_EQ(sendRead(o, buffer, 0), STATUS_PENDING);
    EXPECT_EQ(o.status, STATUS_PENDING);
    // Cancelling calls lowerCancel, which completes the IRP through ownerDone before IoCancelIrp
    // returns. The IRP is freed by then, so last must not be used afterwards.
    EXPECT_TRUE(IoCancelIrp(last));
    EXPECT_EQ(o.status, STATUS_CANCELLED);
    EXPECT_EQ(KeWaitForSingleObject(&o.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ExFreePool(buffer);
}

TEST_F(Irps, BuiltControlRequestCopiesOutputAndSignalsTheEvent) {
    KEVENT ev;
    IO_STATUS_BLOCK iosb{};
    std::uint8_t in[8] = {}, out[8] = {};
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    // Built as an internal request, so the next location carries IRP_MJ_INTERNAL_DEVICE_CONTROL,
    // the code lowerControl handles. On completion, ev is signalled and iosb is filled.
    PIRP irp = IoBuildDeviceIoControlRequest(0x222014, lower.device, in, 8, out, 8, TRUE, &ev, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(IofCallDriver(lower.device, irp), STATUS_SUCCESS);
    // Completed inside the call, so the event is already signalled without a wait.
    EXPECT_EQ(KeReadStateEvent(&ev), 1);
    EXPECT_EQ(iosb.Information, 8u);
    EXPECT_EQ(out[7], 8);

    // Answered later from a DPC: the caller waits with a time-out, as a driver does.
    std::uint32_t status = 0;
    KeResetEvent(&ev);
    // No input and a 4-byte output into status, which lowerLateDpc sets to 1.
    irp = IoBuildDeviceIoControlRequest(0x22201C, lower.device, nullptr, 0, &status, 4, TRUE, &ev, &iosb);
    ASSERT_EQ(IofCallDriver(lower.device, irp), STATUS_PENDING);
    LARGE_INTEGER twoSeconds = relativeMs(2000);
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &twoSeconds), STATUS_SUCCESS);
    // The DPC ran at its 100 ms due time, long before the 2000 ms time-out.
    EXPECT_EQ(m.clock().now(), 100);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(status, 1u);
}

// ---- Pool -------------------------------------------------------------------

TEST(KernelPool, LeakReportNamesTagSizeAndSite) {
    // No fixture here: the test reads the report while a block and an IRP are still allocated, and
    // it ends with allocations set to fail.
    machine::Machine m;
    nt::Kernel kernel(m);
    PVOID kept = ExAllocatePoolWithTag(NonPagedPool, 48, poolTag("Wdm "));
    // The allocation is on the line above, so the reported site must name that line.
    const int line = __LINE__ - 1;
    // IRPs are tracked in the pool as well and are reported under their own tag.
    PIRP irp = IoAllocateIrp(2, FALSE);
    const std::string report = kernel.leakReport();
    EXPECT_NE(report.find("tag 'Wdm ', 48 bytes, allocated at kernel_test.cpp:" + std::to_string(line)),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("tag 'Irp '"), std::string::npos) << report;
    ExFreePool(kept);
    IoFreeIrp(irp);
    EXPECT_EQ(kernel.leakReport(), "");
    // With 0, no further allocation succeeds, so the next one returns nullptr.
    kernel.failPoolAllocationsAfter(0);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, poolTag("Wdm ")), nullptr);
}

// Blocks allocated by leakyEntry. The unload routine frees only the first; the test frees the
// second after reading the report.
PVOID gKept[2];
int gKeptLine = 0;

VOID leakyUnload(PDRIVER_OBJECT) { ExFreePool(gKept[0]); }

NTSTATUS leakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    gKept[0] = ExAllocatePoolWithTag(NonPagedPool, 16, poolTag("Wdm "));
    // The comma operator records __LINE__ on the allocation's own line, so the reported site
    // matches gKeptLine.
    gKept[1] = ExAllocatePoolWithTag(NonPagedPool, 32, poolTag("Wdm ")), gKeptLine = __LINE__;
    driver->DriverUnload = leakyUnload;
    return STATUS_SUCCESS;
}

TEST(KernelPool, UnloadReportsWhatTheDriverKept) {
    machine::Machine m;
    nt::Kernel kernel(m);
    PDRIVER_OBJECT driver = nullptr;
    // The driver object comes back through the third argument so the test can unload it.
    ASSERT_EQ(kernel.loadDriver("leaky", leakyEntry, &driver), STATUS_SUCCESS);
    // The returned report lists the driver's pool blocks still allocated after its unload routine
    // ran.
    const std::string report = kernel.unloadDriver(driver);
    // Only the block the unload routine kept back, named by its site.
    EXPECT_EQ(report.find("pool block not freed: tag 'Wdm ', 32 bytes, allocated at kernel_test.cpp:" +
                          std::to_string(gKeptLine) + " ("),
              0u)
        << report;
    EXPECT_NE(report.find("leakyEntry"), std::string::npos) << report;
    // Exactly one newline, for the one block left.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    ExFreePool(gKept[1]);
}

TEST(KernelDeathTest, PoolAndIrqlFaultsStopTheMachine) {
    // The threadsafe style re-runs the test binary for each death check, which suits a machine
    // that runs its own threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second free of the same block stops the machine.
    EXPECT_DEATH(
        {
            machine::Machine m;
            nt::Kernel kernel(m);
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, poolTag("Wdm "));
            ExFreePool(p);
            ExFreePool(p);
        },
        "BAD_POOL_CALLER: ExFreePool of an address that is not an allocated pool block");
    // A wait with a time-out from a DPC.
    EXPECT_DEATH(
        {
            machine::Machine m;
            nt::Kernel kernel(m);
            KDPC dpc;
            KeInitializeDpc(
                &dpc,
                [](PKDPC, PVOID, PVOID, PVOID) {
                    // The DPC runs at DISPATCH_LEVEL, where a delay is not allowed, so this call
                    // stops the machine.
                    LARGE_INTEGER t = relativeMs(10);
                    KeDelayExecutionThread(KernelMode, FALSE, &t);
                },
                nullptr);
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            LARGE_INTEGER t = relativeMs(1000);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        },
        "IRQL_NOT_LESS_OR_EQUAL: KeDelayExecutionThread called at DISPATCH_LEVEL");
    // A registry call under a spin lock.
    EXPECT_DEATH(
        {
            machine::Machine m;
            nt::Kernel kernel(m);
            KSPIN_LOCK lock;
            KIRQL old;
            KeInitializeSpinLock(&lock);
            KeAcquireSpinLock(&lock, &old);
            HANDLE h;
            Name name("\\Registry\\Machine\\Software");
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            ZwOpenKey(&h, KEY_READ, &oa);
        },
        "IRQL_NOT_LESS_OR_EQUAL: ZwOpenKey called at DISPATCH_LEVEL");
}

TEST(KernelDeathTest, DeadlockDetectionCoversTheDpcThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The event is never set. With the main thread and the kernel DPC thread both blocked, the
    // machine reports a deadlock naming main first and then the DPC thread.
    EXPECT_DEATH(
        {
            machine::Machine m;
            nt::Kernel kernel(m);
            KEVENT ev;
            KeInitializeEvent(&ev, NotificationEvent, FALSE);
            KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
        },
        "deadlock.*\n.*main\n.*kernel DPC");
}

// ---- Registry and drive C -----------------------------------------------------

constexpr const char* kParams = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params";

// Opens a key case-insensitively, optionally relative to root. It returns nullptr on failure and,
// when status is given, writes the exact NTSTATUS there.
HANDLE openKey(const std::string& path, HANDLE root = nullptr, NTSTATUS* status = nullptr) {
    Name name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
    HANDLE h = nullptr;
    const NTSTATUS st = ZwOpenKey(&h, KEY_READ, &oa);
    if (status) *status = st;
    return NT_SUCCESS(st) ? h : nullptr;
}

TEST_F(Kernel, RegistryValuesComeBackInKernelForm) {
    // The machine's registry is filled with HKEY_LOCAL_MACHINE paths, and the kernel opens the
    // same key as \Registry\Machine\Software.
    m.registry().setString(kParams, "Install Folder", "C:\\Program Files\\Varneth\\ZQ-71");
    m.registry().setDword(std::string(kParams) + "\\2610", "RecoveryFileNumber", 3);

    NTSTATUS status;
    EXPECT_EQ(openKey("\\Registry\\Machine\\Software\\Nobody", nullptr, &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE params = openKey("\\Registry\\Machine\\Software\\Varneth\\Varneth ZQ-71\\Params");
    ASSERT_NE(params, nullptr);

    alignas(8) std::uint8_t buf[4096];
    ULONG got = 0;
    Name folder("Install Folder");
    ASSERT_EQ(ZwQueryValueKey(params, &folder, KeyValueFullInformation, buf, sizeof(buf), &got), STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buf);
    EXPECT_EQ(full->Type, REG_SZ);
    // NameLength counts UTF-16 bytes without a terminator: 14 characters in "Install Folder" give
    // 28.
    EXPECT_EQ(full->NameLength, 28u);
    const std::string text = "C:\\Program Files\\Varneth\\ZQ-71";
    // 30 characters plus the terminator give 62 bytes.
    ASSERT_EQ(full->DataLength, (text.size() + 1) * 2);  // UTF-16 with its terminator
    const auto* data = reinterpret_cast<const char16_t*>(buf + full->DataOffset);
    EXPECT_EQ(std::u16string(data), std::u16string(text.begin(), text.end()));
    // got is the whole record, ending where the data ends.
    EXPECT_EQ(got, full->DataOffset + full->DataLength);

    // Short buffers: the fixed part with the lengths, or nothing at all.
    ULONG need = 0;
    // 24 bytes hold only the fixed header, so the call reports overflow and still gives the full
    // size, equal to got.
    EXPECT_EQ(ZwQueryValueKey(params, &folder, KeyValueFullInformation, buf, 24, &need), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(need, got);
    // 8 bytes cannot hold even the partial record's fixed header, so nothing is returned.
    EXPECT_EQ(ZwQueryValueKey(params, &folder, KeyValuePartialInformation, buf, 8, &need), STATUS_BUFFER_TOO_SMALL);

    // A subkey opened relative to its parent; a missing value.
    HANDLE chip = openKey("2610", params);
    ASSERT_NE(chip, nullptr);
    Name number("RecoveryFileNumber"), missing("File3_Name");
    ASSERT_EQ(ZwQueryValueKey(chip, &number, KeyValuePartialInformation, buf, sizeof(buf), &got), STATUS_SUCCESS);
    auto* part = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
    EXPECT_EQ(part->Type, REG_DWORD);
    EXPECT_EQ(part->DataLength, 4u);
    // Data[0] is the low byte of the DWORD 3.
    EXPECT_EQ(part->Data[0], 3);
    EXPECT_EQ(ZwQueryValueKey(chip, &missing, KeyValueFullInformation, buf, sizeof(buf), &got),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(chip), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(params), STATUS_SUCCESS);
    // A second close of the same handle fails, so the first close invalidated it.
    EXPECT_EQ(ZwClose(params), STATUS_INVALID_HANDLE);
}

class DriveC : public Kernel {
protected:
    void SetUp() override {
        // The root is named by process id and test name, so separate runs and tests use separate
        // directories.
        root = fs::temp_directory_path() / ("zq71_nt_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root / "Program Files" / "Varneth" / "ZQ-71");
        // 5000 bytes of 'S', so end of file and allocation size differ.
        std::ofstream(root / "Program Files" / "Varneth" / "ZQ-71" / "DCC.S") << std::string(5000, 'S');
        // A real directory beside the root, so a path that escaped with .. would find something to
        // open.
        fs::create_directories(root.parent_path() / "outside");
        // Drive C paths resolve under root.
        m.setDriveC(root.string());
    }
    void TearDown() override {
        fs::remove_all(root);
        Kernel::TearDown();
    }

    // Opens an existing file for synchronous I/O. attributes decide whether names match without
    // regard to case.
    NTSTATUS open(const std::string& path, ULONG attributes, HANDLE* h,
                  ACCESS_MASK access = GENERIC_READ | SYNCHRONIZE) {
        Name name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, attributes, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        return ZwCreateFile(h, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }

    fs::path root;
};

TEST_F(DriveC, FileOpensWithoutRegardToCaseAndReadsToItsEnd) {
    HANDLE h = nullptr;
    // The mixed-case name matches DCC.S only because the open is case-insensitive.
    ASSERT_EQ(open("\\DosDevices\\C:\\program files\\VARNETH\\zq-71\\dcc.s", OBJ_CASE_INSENSITIVE, &h), STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof(info), FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(info.EndOfFile.QuadPart, 5000);
    EXPECT_EQ(info.AllocationSize.QuadPart, 8192);  // whole clusters

    std::vector<char> buf(8192);
    LARGE_INTEGER at{};
    // Asking for 8192 bytes from offset 0 returns the 5000 that exist, with success.
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf.data(), 8192, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5000u);
    EXPECT_EQ(buf[4999], 'S');
    at.QuadPart = 5000;
    // A read starting at the end returns STATUS_END_OF_FILE.
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf.data(), 8192, &at, nullptr), STATUS_END_OF_FILE);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(DriveC, NamesThatMissOrLeaveDriveCAreRefused) {
    struct Case {
        const char* path;
        ULONG attributes;
        ACCESS_MASK access;
        NTSTATUS want;
    } cases[] = {
        {"\\DosDevices\\C:\\Program Files\\Varneth\\ZQ-71\\dcc.s", 0, GENERIC_READ, STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\DosDevices\\C:\\Program Files\\Nobody\\dcc.s", OBJ_CASE_INSENSITIVE, GENERIC_READ,
         STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\DosDevices\\C:\\..\\outside", OBJ_CASE_INSENSITIVE, GENERIC_READ, STATUS_OBJECT_NAME_INVALID},
        {"\\DosDevices\\D:\\dcc.s", OBJ_CASE_INSENSITIVE, GENERIC_READ, STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\DosDevices\\C:\\Program Files\\Varneth\\ZQ-71\\DCC.S", 0, GENERIC_WRITE, STATUS_NOT_SUPPORTED},
        {"\\DosDevices\\C:\\Program Files", OBJ_CASE_INSENSITIVE, GENERIC_READ, STATUS_FILE_IS_A_DIRECTORY},
    };
    // The lowercase name misses without case-insensitive matching. A missing directory gives a
    // path error. Going above the root with .. is an invalid name even though outside exists.
    // Drive D has no path. Write access is refused even for the exact name. A directory refuses
    // this file open.
    for (const Case& c : cases) {
        HANDLE h = nullptr;
        EXPECT_EQ(open(c.path, c.attributes, &h, c.access), c.want) << c.path;
    }
}

// ---- Versions, names, debugger output -----------------------------------------

TEST(KernelVersions, WdmVersionFollowsThePersonality) {
    struct Case {
        machine::Os os;
        bool wdm100, wdm105, wdm120;
    } cases[] = {
        {machine::Os::Win95, false, false, false}, {machine::Os::Win98, true, false, false},
        {machine::Os::WinMe, true, true, false},   {machine::Os::Win2000, true, true, false},
        {machine::Os::WinXP, true, true, true},
    };
    // One machine and kernel serve all cases: setOs changes the answers with no rebuild. Minor
    // versions 0x00, 0x05 and 0x20 are asked in turn, and the answers grow from none on Win95 to
    // all three on WinXP.
    machine::Machine m;
    nt::Kernel kernel(m);
    for (const Case& c : cases) {
        m.setOs(c.os);
        EXPECT_EQ(IoIsWdmVersionAvailable(1, 0x00), c.wdm100) << machine::osName(c.os);
        EXPECT_EQ(IoIsWdmVersionAvailable(1, 0x05), c.wdm105) << machine::osName(c.os);
        EXPECT_EQ(IoIsWdmVersionAvailable(1, 0x20), c.wdm120) << machine::osName(c.os);
    }
}

TEST_F(Kernel, DbgPrintReachesTheDebuggerOutput) {
    // The format is expanded before it reaches the debugger lines, and the trailing newline is
    // kept.
    DbgPrint("MmcReadData: DataSize = %d\n", 16896);
    ASSERT_FALSE(m.debugLines().empty());
    EXPECT_EQ(m.debugLines().back(), "MmcReadData: DataSize = 16896\n");
}

}  // namespace
