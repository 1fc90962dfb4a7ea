// The SCSI port driver: registers a miniport, finds its adapters, scans
// their buses and carries requests to the miniport one at a time, under one
// lock per adapter that also serialises the bus reset and the miniport's
// timer. A request the miniport does not complete within its time-out makes
// the port log the time-out and reset the bus; a check condition without
// sense data from a miniport that does not gather sense itself makes the port
// send REQUEST SENSE before the request completes.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "platform/nt/kernel_state.h"
#include "platform/nt/srb_9x.h"

namespace nt {

namespace {

// The limit is checked in validate for DeviceExtensionSize, SpecificLuExtensionSize and
// SrbExtensionSize one at a time, not for their sum, and a larger value makes ScsiPortInitialize
// return STATUS_INVALID_PARAMETER.
constexpr std::size_t kMaxExtensionBytes = 1u << 20;  // larger extensions are refused
constexpr ULONG kMaxAccessRanges = 16;
constexpr int kMaxAdapters = 8;                  // HwFindAdapter is called again at most this often
// maxTransfer falls back to this when the configuration still holds SP_UNINITIALIZED_VALUE or 0
// after HwFindAdapter, and PortTarget refuses any request with more data than the result.
constexpr ULONG kDefaultMaxTransfer = 1u << 20;  // when the miniport sets no limit of its own
// Each INQUIRY in the scan gets this TimeOutValue, so a unit that never answers ends through
// timeoutDpc about 4 s later, with a logged time-out and a bus reset.
constexpr ULONG kScanTimeoutSeconds = 4;
// The INQUIRY allocation length, placed in CDB byte 4 by scan and used as the size of its data
// buffer.
constexpr UCHAR kInquiryBytes = 36;
// Size of the sense buffer PortTarget offers and allocation length of the port's own REQUEST
// SENSE; toResult never copies more than this.
constexpr UCHAR kSenseBytes = 18;
constexpr UCHAR kScsiOpInquiry = 0x12;
constexpr UCHAR kScsiOpRequestSense = 0x03;
// Peripheral device type in bits 0 to 4 of INQUIRY byte 0 that scan treats as no unit.
constexpr UCHAR kNoDeviceType = 0x1F;
// Every InitiatorBusId starts at this value before HwFindAdapter, and scan skips that target id on
// its bus.
constexpr CCHAR kDefaultInitiatorId = 7;
// Appended to the service key to read DriverParameter and NumberOfTargets.
constexpr const char* kDeviceParameters = "\\Parameters\\Device";

}  // namespace

// Not copyable because srb may point into the object's own block and the queue, active list and
// miniport all hold its address until delivery.
struct PortRequest {
    PortRequest() = default;
    PortRequest(const PortRequest&) = delete;
    PortRequest& operator=(const PortRequest&) = delete;
    SCSI_REQUEST_BLOCK own{};
    SCSI_REQUEST_BLOCK* srb = &own;  // the port's own block, or the caller's
    // A notification event that deliver sets and runRequest waits on.
    KEVENT done{};
    // Linked into the SRB only by fillPacket9x on Win98 or WinMe, or for a REQUEST SENSE whose
    // original SRB carried a packet.
    SCSI_9X_REQUEST_PACKET packet9x{};
    // The port's own REQUEST SENSE for this request, while it runs.
    std::unique_ptr<PortRequest> sense;
    // Sense buffer for requests built by PortTarget, and the data buffer when this request is the
    // port's own REQUEST SENSE.
    std::uint8_t senseData[kSenseBytes]{};
    // Set only on the port's REQUEST SENSE; finish uses it to hand the sense to the original, and
    // wantsSense refuses to chain another sense request behind it.
    PortRequest* senseFor = nullptr;
    // Set by timeoutDpc; toResult then reports SRB_STATUS_BUS_RESET as a time-out instead of an
    // error.
    bool timedOut = false;
};

// The kernel state owns each adapter through a shared_ptr, and PortTarget holds only a weak_ptr,
// so a target whose adapter has no owner left answers NoDevice.
struct PortAdapter {
    Kernel::State* ks = nullptr;
    int number = 0;
    std::string service;
    // Filled from the miniport's data up to its HwInitializationDataSize; fields past that size
    // stay zero.
    HW_INITIALIZATION_DATA hw{};
    PORT_CONFIGURATION_INFORMATION config{};
    // Storage behind config.AccessRanges, so it must not be resized once the configuration points
    // into it.
    std::vector<ACCESS_RANGE> ranges;
    // Kept as max_align_t for alignment; its address is how adapterOf and inPortContext recognise
    // the adapter from the extension the miniport passes back.
    std::vector<std::max_align_t> ext;
    // Entries appear on the first request to a unit in submit, which is what lets
    // ScsiPortGetLogicalUnit find them during HwStartIo.
    std::map<std::uint32_t, std::vector<std::max_align_t>> luExt;  // by (path, target, lun)

    std::mutex lock;  // the port lock: every call into the miniport runs under it
    // Set by retire; afterwards submit fails new requests with SRB_STATUS_NO_HBA and both DPCs
    // return at once.
    bool gone = false;
    std::deque<PortRequest*> queue;    // waiting for the miniport
    std::vector<PortRequest*> active;  // handed to the miniport and not completed
    // Cleared whenever process starts a request and set again by NextRequest, NextLuRequest or a
    // time-out reset, so only one non-abort request reaches the miniport until it asks for more.
    bool readyForNext = true;
    PortStats stats;

    // What the miniport asked for during its current call; ScsiPortNotification and
    // ScsiPortCompleteRequest only record here, and process acts on it once the call returns.
    struct Notes {
        std::vector<PSCSI_REQUEST_BLOCK> completed;
        bool next = false;
        bool reset = false;
        bool timer = false;
        PHW_TIMER timerRoutine = nullptr;
        ULONG timerMicroseconds = 0;
    } notes;

    KTIMER miniTimer{};
    KDPC miniTimerDpc{};
    // The routine of the last RequestTimerCall with a non-zero interval; cancelling the timer does
    // not clear it.
    PHW_TIMER miniTimerRoutine = nullptr;
    KTIMER timeoutTimer{};
    KDPC timeoutDpc{};
    // Only one request is timed at a time: a request started while another is timed gets no timer
    // of its own, and the next request started after that one ends takes the slot.
    PortRequest* timing = nullptr;  // the request whose time-out runs

    // Null for a zero-size device extension, and that null is what every miniport routine
    // receives.
    void* extension() { return ext.empty() ? nullptr : ext.data(); }
};

namespace {

// callMiniport sets this for the length of one miniport call and restores the previous value, so a
// miniport call made from inside another leaves the outer context intact.
thread_local PortAdapter* tPortContext = nullptr;  // the adapter whose miniport routine runs on this thread

// Each part fits one byte, so keys are distinct: path 1, target 2, LUN 3 give 0x010203.
std::uint32_t luKey(UCHAR path, UCHAR target, UCHAR lun) { return (path << 16) | (target << 8) | lun; }

// Every byte zero: value-initialised max_align_t elements leave the padding
// of their long double member as the allocator left it.
std::vector<std::max_align_t> zeroed(std::size_t bytes) {
    // The count rounds up; with a 16-byte max_align_t, 20 bytes give 2 elements (32 bytes) and 0
    // bytes an empty vector.
    std::vector<std::max_align_t> v((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    std::memset(static_cast<void*>(v.data()), 0, v.size() * sizeof(std::max_align_t));
    return v;
}

// The thread's own context is tried first, without any lock; otherwise every registered adapter is
// searched under portLock. Unlike inPortContext this works outside a miniport routine, and it
// returns null when no adapter owns the extension.
PortAdapter* adapterOf(PVOID ext) {
    if (tPortContext && tPortContext->extension() == ext) return tPortContext;
    auto& s = kernelState();
    std::lock_guard g(s.portLock);
    for (auto& a : s.adapters)
        if (a->extension() == ext) return a.get();
    return nullptr;
}

// Routines that only record notes insist on this so that the notes are written under the adapter
// lock that the running miniport call already holds.
PortAdapter& inPortContext(PVOID ext, const char* call) {
    if (!tPortContext || tPortContext->extension() != ext)
        bugCheck("SCSI_PORT_CONTEXT", std::string(call) +
                                          " called outside HwStartIo, HwResetBus, the miniport timer or HwInitialize "
                                          "of that adapter");
    return *tPortContext;
}

// Runs a miniport routine under the port's serialisation (caller holds a.lock).
template <class F>
void callMiniport(PortAdapter& a, F&& f) {
    // The miniport runs at DISPATCH_LEVEL as under a real port; both the IRQL and the thread's
    // adapter context are put back afterwards.
    const KIRQL irql = currentIrql();
    PortAdapter* outer = tPortContext;
    setIrql(DISPATCH_LEVEL);
    tPortContext = &a;
    f();
    tPortContext = outer;
    setIrql(irql);
}

PortRequest* findActive(PortAdapter& a, PSCSI_REQUEST_BLOCK srb) {
    for (PortRequest* r : a.active)
        if (r->srb == srb) return r;
    return nullptr;
}

// After this the waiter in runRequest may return and destroy the request, which often lives on its
// stack, so nothing may touch req after delivery.
void deliver(PortRequest* req) { KeSetEvent(&req->done, IO_NO_INCREMENT, FALSE); }

// The port fetches sense only when the miniport does no autosense itself, this is not already the
// port's sense request, a CDB ended with check condition and no valid sense, the caller gave a
// buffer, and autosense is not disabled for the request.
bool wantsSense(const PortAdapter& a, const PortRequest& req) {
    const SCSI_REQUEST_BLOCK& srb = *req.srb;
    return !a.hw.AutoRequestSense && !req.senseFor && srb.Function == SRB_FUNCTION_EXECUTE_SCSI &&
           SRB_STATUS(srb.SrbStatus) == SRB_STATUS_ERROR && srb.ScsiStatus == SCSISTAT_CHECK_CONDITION &&
           !(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb.SenseInfoBuffer && srb.SenseInfoBufferLength &&
           !(srb.SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE);
}

// Takes the request off the active list and stops its time-out, then either passes a finished
// REQUEST SENSE on to its original, queues a REQUEST SENSE for the request, or delivers it.
void finish(PortAdapter& a, PortRequest* req) {
    std::erase(a.active, req);
    if (a.timing == req) {
        KeCancelTimer(&a.timeoutTimer);
        a.timing = nullptr;
    }
    if (PortRequest* orig = req->senseFor) {
        // The port's REQUEST SENSE ended: its data become the original request's sense.
        SCSI_REQUEST_BLOCK& o = *orig->srb;
        if (SRB_STATUS(req->srb->SrbStatus) == SRB_STATUS_SUCCESS ||
            SRB_STATUS(req->srb->SrbStatus) == SRB_STATUS_DATA_OVERRUN) {
            // If the miniport reports 14 bytes read into an 18-byte buffer, 14 bytes are copied
            // and SenseInfoBufferLength becomes 14.
            const ULONG n = std::min<ULONG>(req->srb->DataTransferLength, o.SenseInfoBufferLength);
            std::memcpy(o.SenseInfoBuffer, req->senseData, n);
            o.SenseInfoBufferLength = static_cast<UCHAR>(n);
            o.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        }
        deliver(orig);  // frees `req` with it, once the waiter wakes
        return;
    }
    // The original is now neither active nor delivered; it is delivered only when its REQUEST
    // SENSE finishes.
    if (wantsSense(a, *req)) {
        auto sense = std::make_unique<PortRequest>();
        SCSI_REQUEST_BLOCK& s = *sense->srb;
        s.Length = sizeof(SCSI_REQUEST_BLOCK);
        s.Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.PathId = req->srb->PathId;
        s.TargetId = req->srb->TargetId;
        s.Lun = req->srb->Lun;
        s.QueueTag = SP_UNTAGGED;
        s.CdbLength = 6;
        s.Cdb[0] = kScsiOpRequestSense;
        s.Cdb[4] = kSenseBytes;
        s.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_AUTOSENSE;
        s.DataTransferLength = kSenseBytes;
        s.DataBuffer = sense->senseData;
        s.TimeOutValue = req->srb->TimeOutValue;
        sense->packet9x.DataOrSegments = s.DataBuffer;
        // The sense request carries a 9x packet only when the original SRB had one.
        s.PortRequest9x = req->srb->PortRequest9x ? &sense->packet9x : nullptr;
        sense->senseFor = req;
        // Put at the front so the REQUEST SENSE goes to the miniport ahead of every other waiting
        // request.
        a.queue.push_front(sense.get());
        // The original owns its sense request, so both are freed together once the original's
        // waiter returns.
        req->sense = std::move(sense);
        return;
    }
    deliver(req);
}

// After every miniport call, under the port lock: act on what the miniport
// asked for and start the next request when it is ready for one.
void process(PortAdapter& a) {
    for (;;) {
        // Taking the notes and leaving them empty means notes from the HwStartIo call at the end
        // of this round are handled in the next round.
        PortAdapter::Notes n = std::exchange(a.notes, {});
        if (n.reset) ++a.stats.resetsDetected;
        if (n.timer) {
            // A zero interval or a null routine cancels the miniport's timer.
            if (n.timerMicroseconds == 0 || !n.timerRoutine) {
                KeCancelTimer(&a.miniTimer);
            } else {
                a.miniTimerRoutine = n.timerRoutine;
                LARGE_INTEGER due;
                // A negative due time is relative and counted in 100 ns units: 500 microseconds
                // become -5000.
                due.QuadPart = -LONGLONG(n.timerMicroseconds) * 10;
                KeSetTimer(&a.miniTimer, due, &a.miniTimerDpc);
            }
        }
        for (PSCSI_REQUEST_BLOCK srb : n.completed)
            if (PortRequest* req = findActive(a, srb)) finish(a, req);
        if (n.next) a.readyForNext = true;
        // The loop stops when nothing waits or the adapter is retired; otherwise it keeps starting
        // requests for as long as the miniport allows.
        if (a.gone || a.queue.empty()) return;
        PortRequest* req = a.queue.front();
        // Aborts reach the miniport while its request runs: that is what they are for.
        if (!a.readyForNext && req->srb->Function != SRB_FUNCTION_ABORT_COMMAND) return;
        a.queue.pop_front();
        a.readyForNext = false;
        a.active.push_back(req);
        // Aborts are never timed.
        if (req->srb->Function != SRB_FUNCTION_ABORT_COMMAND && !a.timing) {
            a.timing = req;
            LARGE_INTEGER due;
            // Seconds become 100 ns units, and 0 counts as 1 s: a 10 s time-out becomes
            // -100000000.
            due.QuadPart = -LONGLONG(std::max<ULONG>(req->srb->TimeOutValue, 1)) * 10000000;
            KeSetTimer(&a.timeoutTimer, due, &a.timeoutDpc);
        }
        // The request is already on the active list, so a RequestComplete issued inside HwStartIo
        // finds it.
        callMiniport(a, [&] { a.hw.HwStartIo(a.extension(), req->srb); });
    }
}

// Runs the miniport's timer routine under the adapter lock with its context set, then acts on
// whatever the routine noted.
VOID miniTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto& a = *static_cast<PortAdapter*>(context);
    std::lock_guard g(a.lock);
    if (a.gone || !a.miniTimerRoutine) return;
    PHW_TIMER routine = a.miniTimerRoutine;
    callMiniport(a, [&] { routine(a.extension()); });
    process(a);
}

// A request outlived its time-out: log it and reset the bus, as the port
// does for a target that stopped answering.
VOID timeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto& a = *static_cast<PortAdapter*>(context);
    std::lock_guard g(a.lock);
    // timing is null when the request finished before this DPC got the lock.
    PortRequest* req = a.timing;
    if (a.gone || !req) return;
    a.timing = nullptr;
    req->timedOut = true;
    ++a.stats.requestTimeouts;
    ++a.stats.busResets;
    const SCSI_REQUEST_BLOCK& srb = *req->srb;
    a.ks->logEvent(
        EventLogEntry{0, a.service, a.number, srb.PathId, srb.TargetId, srb.Lun, SP_REQUEST_TIMEOUT, 0,
                      "request time-out after " + std::to_string(srb.TimeOutValue) + " s; the port reset the bus"});
    callMiniport(a, [&] { a.hw.HwResetBus(a.extension(), srb.PathId); });
    // Whatever the miniport left outstanding ends with the reset.
    for (PortRequest* r : std::vector<PortRequest*>(a.active)) {
        const bool noted =
            std::find(a.notes.completed.begin(), a.notes.completed.end(), r->srb) != a.notes.completed.end();
        if (noted) continue;
        r->srb->SrbStatus = SRB_STATUS_BUS_RESET;
        a.notes.completed.push_back(r->srb);
    }
    // Forced so the queue moves on even if the miniport never sends NextRequest after the reset.
    a.notes.next = true;
    process(a);
}

// The unit's LU extension is created, zero-filled, before the miniport can first see a request for
// that unit.
void submit(PortAdapter& a, PortRequest* req) {
    std::lock_guard g(a.lock);
    if (a.gone) {
        req->srb->SrbStatus = SRB_STATUS_NO_HBA;
        deliver(req);
        return;
    }
    const std::uint32_t key = luKey(req->srb->PathId, req->srb->TargetId, req->srb->Lun);
    if (!a.luExt.count(key)) a.luExt[key] = zeroed(a.hw.SpecificLuExtensionSize);
    a.queue.push_back(req);
    process(a);
}

// Sends one request and waits for it on the machine's clock.
void runRequest(PortAdapter& a, PortRequest& req) {
    // Must run at passive level because it blocks on the event.
    requirePassive("a SCSI request through the port");
    // The event is reset before submit because process may already deliver the request inside
    // submit, when HwStartIo completes it at once.
    KeInitializeEvent(&req.done, NotificationEvent, FALSE);
    submit(a, &req);
    KeWaitForSingleObject(&req.done, Executive, KernelMode, FALSE, nullptr);
}

// On other systems PortRequest9x keeps whatever the SRB held, which is null for a PortTarget
// request.
void fillPacket9x(Kernel::State& s, PortRequest& req) {
    const machine::Os os = s.m.os();
    if (os != machine::Os::Win98 && os != machine::Os::WinMe) return;
    req.packet9x.DataOrSegments = req.srb->DataBuffer;
    req.srb->PortRequest9x = &req.packet9x;
}

ULONG maxTransfer(const PortAdapter& a) {
    return a.config.MaximumTransferLength == SP_UNINITIALIZED_VALUE || a.config.MaximumTransferLength == 0
               ? kDefaultMaxTransfer
               : a.config.MaximumTransferLength;
}

// The storage side's view of one unit: each call builds an SRB, runs it through the adapter
// synchronously and maps the outcome to a ScsiResult.
class PortTarget : public storage::ScsiTarget {
public:
    PortTarget(std::weak_ptr<PortAdapter> adapter, UCHAR path, UCHAR target, UCHAR lun, ULONG maxBytes)
        : adapter_(std::move(adapter)), path_(path), target_(target), lun_(lun), maxBytes_(maxBytes) {}

    storage::ScsiResult execute(const storage::ScsiRequest& r) override {
        storage::ScsiResult result;
        // Fails with NoDevice once nothing else owns the adapter.
        auto a = adapter_.lock();
        if (!a) {
            result.transport = storage::Transport::NoDevice;
            return result;
        }
        // Refused before queuing: an empty CDB, a CDB longer than the SRB's Cdb array, or more
        // data than the adapter's transfer limit.
        if (r.cdb.empty() || r.cdb.size() > sizeof(SCSI_REQUEST_BLOCK::Cdb) || r.data.size() > maxBytes_) {
            result.transport = storage::Transport::Error;
            return result;
        }
        PortRequest req;
        SCSI_REQUEST_BLOCK& srb = *req.srb;
        srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.PathId = path_;
        srb.TargetId = target_;
        srb.Lun = lun_;
        srb.QueueTag = SP_UNTAGGED;
        srb.CdbLength = static_cast<UCHAR>(r.cdb.size());
        std::memcpy(srb.Cdb, r.cdb.data(), r.cdb.size());
        srb.SrbFlags = r.direction == storage::DataDirection::In    ? SRB_FLAGS_DATA_IN
                       : r.direction == storage::DataDirection::Out ? SRB_FLAGS_DATA_OUT
                                                                    : SRB_FLAGS_NO_DATA_TRANSFER;
        // With no data direction the SRB keeps a zero length and a null buffer, even if r.data has
        // bytes.
        if (r.direction != storage::DataDirection::None) {
            srb.DataTransferLength = static_cast<ULONG>(r.data.size());
            srb.DataBuffer = r.data.data();
        }
        srb.SenseInfoBuffer = req.senseData;
        srb.SenseInfoBufferLength = kSenseBytes;
        srb.TimeOutValue = r.timeoutSeconds;
        fillPacket9x(*a->ks, req);
        runRequest(*a, req);
        // runRequest has returned, so the request is complete and still alive for toResult.
        return toResult(req);
    }

    std::uint32_t maxTransferBytes() const override { return maxBytes_; }

private:
    static storage::ScsiResult toResult(const PortRequest& req) {
        storage::ScsiResult result;
        const SCSI_REQUEST_BLOCK& srb = *req.srb;
        switch (SRB_STATUS(srb.SrbStatus)) {
            case SRB_STATUS_SUCCESS:
            case SRB_STATUS_DATA_OVERRUN:  // an underrun: fewer bytes than asked
                result.scsiStatus = srb.ScsiStatus;
                result.transferred = srb.DataTransferLength;
                break;
            case SRB_STATUS_ERROR:
                // An SRB error with GOOD status is a transport error; with any other SCSI status
                // the caller gets that status and, where valid, the sense.
                if (srb.ScsiStatus == SCSISTAT_GOOD) result.transport = storage::Transport::Error;
                result.scsiStatus = srb.ScsiStatus;
                break;
            case SRB_STATUS_TIMEOUT:
            case SRB_STATUS_COMMAND_TIMEOUT: result.transport = storage::Transport::Timeout; break;
            case SRB_STATUS_BUS_RESET:
                // A bus reset caused by this request's own time-out counts as a time-out; any
                // other reset as an error.
                result.transport = req.timedOut ? storage::Transport::Timeout : storage::Transport::Error;
                break;
            case SRB_STATUS_SELECTION_TIMEOUT:
            case SRB_STATUS_NO_DEVICE:
            case SRB_STATUS_NO_HBA:
            case SRB_STATUS_INVALID_LUN:
            case SRB_STATUS_INVALID_TARGET_ID:
            case SRB_STATUS_INVALID_PATH_ID: result.transport = storage::Transport::NoDevice; break;
            default: result.transport = storage::Transport::Error; break;
        }
        if (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) {
            result.senseValid = true;
            // At most 18 bytes are copied, fewer when the sense length was reduced in finish.
            std::memcpy(result.sense.data(), req.senseData,
                        std::min<std::size_t>(srb.SenseInfoBufferLength, kSenseBytes));
        }
        return result;
    }

    std::weak_ptr<PortAdapter> adapter_;
    UCHAR path_, target_, lun_;
    ULONG maxBytes_;
};

// present tells a missing DriverParameter value from an empty one; the text stops at the first
// NUL.
std::string readArgumentString(Kernel::State& s, const std::string& serviceKey, bool* present) {
    *present = false;
    auto v = s.m.registry().value(serviceKey + kDeviceParameters, "DriverParameter");
    if (!v) return {};
    *present = true;
    std::string text(v->data.begin(), v->data.end());
    const auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

UCHAR readTargetCount(Kernel::State& s, const std::string& serviceKey) {
    auto v = s.m.registry().value(serviceKey + kDeviceParameters, "NumberOfTargets");
    // Anything but a 4-byte REG_DWORD gives the maximum; 0 becomes 1 and values above
    // SCSI_MAXIMUM_TARGETS are clamped.
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return SCSI_MAXIMUM_TARGETS;
    ULONG n = 0;
    std::memcpy(&n, v->data.data(), 4);
    return static_cast<UCHAR>(std::clamp<ULONG>(n, 1, SCSI_MAXIMUM_TARGETS));
}

// Refuses what the port cannot work with; empty when the data are usable.
std::string validate(const HW_INITIALIZATION_DATA* hw, NTSTATUS* status) {
    *status = STATUS_REVISION_MISMATCH;
    const ULONG size = hw->HwInitializationDataSize;
    // Any size from the layout before HwAdapterControl up to the full structure is accepted,
    // although the message names only those two sizes.
    if (size > sizeof(HW_INITIALIZATION_DATA) || size < offsetof(HW_INITIALIZATION_DATA, HwAdapterControl))
        return "HwInitializationDataSize " + std::to_string(size) + " is neither " +
               std::to_string(offsetof(HW_INITIALIZATION_DATA, HwAdapterControl)) + " nor " +
               std::to_string(sizeof(HW_INITIALIZATION_DATA));
    if (!hw->HwInitialize || !hw->HwStartIo || !hw->HwFindAdapter || !hw->HwResetBus)
        return "HwInitialize, HwStartIo, HwFindAdapter and HwResetBus are required";
    *status = STATUS_INVALID_PARAMETER;
    // Checks after this point report STATUS_INVALID_PARAMETER; status is also left at that value
    // when the data are usable, and the caller then ignores it.
    if (hw->AdapterInterfaceType < Internal || hw->AdapterInterfaceType >= MaximumInterfaceType)
        return "AdapterInterfaceType " + std::to_string(int(hw->AdapterInterfaceType)) + " is not a bus type";
    if (hw->DeviceExtensionSize > kMaxExtensionBytes || hw->SpecificLuExtensionSize > kMaxExtensionBytes ||
        hw->SrbExtensionSize > kMaxExtensionBytes)
        return "an extension size is above " + std::to_string(kMaxExtensionBytes) + " bytes";
    if (hw->NumberOfAccessRanges > kMaxAccessRanges)
        return "NumberOfAccessRanges " + std::to_string(hw->NumberOfAccessRanges) + " is above " +
               std::to_string(kMaxAccessRanges);
    return {};
}

// Probes every path, target and LUN the configuration allows with INQUIRY through the same
// PortTarget route later requests use, and records each unit that answers.
void scan(Kernel::State& s, const std::shared_ptr<PortAdapter>& a) {
    const UCHAR buses = a->config.NumberOfBuses;
    for (UCHAR path = 0; path < buses; ++path) {
        for (UCHAR target = 0; target < a->config.MaximumNumberOfTargets; ++target) {
            // InitiatorBusId is the value HwFindAdapter left, 7 unless it changed it.
            if (target == static_cast<UCHAR>(a->config.InitiatorBusId[path])) continue;
            for (UCHAR lun = 0; lun < a->config.MaximumNumberOfLogicalUnits; ++lun) {
                // A PortTarget is made for each probe and kept only when a unit answers.
                auto unit = std::make_shared<PortTarget>(a, path, target, lun, maxTransfer(*a));
                std::vector<std::uint8_t> data(kInquiryBytes);
                const std::uint8_t cdb[6] = {kScsiOpInquiry, 0, 0, 0, kInquiryBytes, 0};
                storage::ScsiRequest r{cdb, storage::DataDirection::In, data, kScanTimeoutSeconds};
                const storage::ScsiResult res = unit->execute(r);
                // Peripheral qualifier 0 and a device type: a unit is there.
                const bool present =
                    res.good() && res.transferred > 0 && (data[0] >> 5) == 0 && (data[0] & 0x1F) != kNoDeviceType;
                if (!present) {
                    // A missing LUN 0 ends the search at that target; a gap after LUN 0 skips only
                    // that LUN.
                    if (lun == 0) break;  // no LUN 0: nothing at this target
                    continue;
                }
                std::lock_guard g(s.portLock);
                s.units.push_back(ScsiUnit{a->service, a->number, path, target, lun, data, unit});
            }
        }
    }
}

// The adapter takes no more requests and its timers and DPCs stop. The caller
// holds the adapter's lock.
void retire(PortAdapter& a) {
    // Because the caller holds the lock, a DPC already running waits for it and then sees gone;
    // KeRemoveQueueDpc drops one still waiting in the queue.
    a.gone = true;
    KeCancelTimer(&a.miniTimer);
    KeCancelTimer(&a.timeoutTimer);
    KeRemoveQueueDpc(&a.miniTimerDpc);
    KeRemoveQueueDpc(&a.timeoutDpc);
}

}  // namespace

// The list is copied under portLock and each adapter then locked on its own, so the two locks are
// never held together here; requests still waiting in a queue end with SRB_STATUS_NO_HBA.
void shutdownPorts(Kernel::State& s) {
    std::vector<std::shared_ptr<PortAdapter>> adapters;
    {
        std::lock_guard g(s.portLock);
        adapters = s.adapters;
    }
    for (auto& a : adapters) {
        std::lock_guard g(a->lock);
        retire(*a);
        for (PortRequest* r : a->queue) {
            r->srb->SrbStatus = SRB_STATUS_NO_HBA;
            deliver(r);
        }
        a->queue.clear();
    }
}

std::vector<ScsiUnit> Kernel::scsiUnits() const {
    std::lock_guard g(state_->portLock);
    return state_->units;
}

int Kernel::scsiAdapterCount() const {
    std::lock_guard g(state_->portLock);
    return static_cast<int>(state_->adapters.size());
}

// An index out of range gives default statistics; portLock is released before the adapter lock is
// taken.
PortStats Kernel::portStats(int adapter) const {
    std::shared_ptr<PortAdapter> a;
    {
        std::lock_guard g(state_->portLock);
        if (adapter < 0 || adapter >= static_cast<int>(state_->adapters.size())) return {};
        a = state_->adapters[adapter];
    }
    std::lock_guard g(a->lock);
    return a->stats;
}

// The caller's own SRB goes to the miniport as it is, apart from Length; false means only that the
// index was out of range, and the outcome is in the SRB.
bool Kernel::sendSrb(int adapter, SCSI_REQUEST_BLOCK& srb) {
    std::shared_ptr<PortAdapter> a;
    {
        std::lock_guard g(state_->portLock);
        if (adapter < 0 || adapter >= static_cast<int>(state_->adapters.size())) return false;
        a = state_->adapters[adapter];
    }
    PortRequest req;
    req.srb = &srb;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    runRequest(*a, req);
    return true;
}

}  // namespace nt

using nt::bugCheck;
using nt::kernelState;

// Checks the data, reads the service's registry parameters, then makes adapters one by one: each
// found adapter is initialised and scanned before HwFindAdapter is asked for the next, for at most
// kMaxAdapters rounds.
ULONG ScsiPortInitialize(PVOID argument1, PVOID argument2, PHW_INITIALIZATION_DATA hwInitializationData,
                         PVOID hwContext) {
    nt::requirePassive("ScsiPortInitialize");
    auto& s = kernelState();
    auto* driver = static_cast<PDRIVER_OBJECT>(argument1);
    auto* registryPath = static_cast<PUNICODE_STRING>(argument2);
    if (!driver || !registryPath || !hwInitializationData) {
        DbgPrint("ScsiPortInitialize: a driver object, a registry path and initialisation data are required\n");
        // An NTSTATUS is returned as a ULONG, as the miniport's DriverEntry expects.
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    NTSTATUS refused = STATUS_SUCCESS;
    const std::string refusal = nt::validate(hwInitializationData, &refused);
    if (!refusal.empty()) {
        DbgPrint("ScsiPortInitialize: %s\n", refusal.c_str());
        return static_cast<ULONG>(refused);
    }
    // The miniport's registry path names its service key.
    std::string keyName = nt::narrow(registryPath);
    const std::string prefix = "\\Registry\\Machine\\";
    // The first part of the path is replaced by the hive name, and the service is the last
    // component; a path without any backslash gives the whole string as the service.
    std::string serviceKey = "HKEY_LOCAL_MACHINE\\" + keyName.substr(std::min(keyName.size(), prefix.size()));
    const std::string service = keyName.substr(keyName.find_last_of('\\') + 1);
    bool haveArgument = false;
    const std::string argument = nt::readArgumentString(s, serviceKey, &haveArgument);
    const UCHAR targets = nt::readTargetCount(s, serviceKey);

    bool found = false;
    for (int round = 0; round < nt::kMaxAdapters; ++round) {
        auto a = std::make_shared<nt::PortAdapter>();
        a->ks = &s;
        a->service = service;
        // Only the size the miniport declared is copied; later fields stay zero.
        std::memcpy(&a->hw, hwInitializationData, hwInitializationData->HwInitializationDataSize);
        a->ext = nt::zeroed(a->hw.DeviceExtensionSize);
        a->ranges.assign(a->hw.NumberOfAccessRanges, ACCESS_RANGE{});
        KeInitializeTimer(&a->miniTimer);
        // The DPCs get the raw adapter pointer, which is why retire cancels the timers and DPCs
        // before an adapter is dropped.
        KeInitializeDpc(&a->miniTimerDpc, nt::miniTimerDpc, a.get());
        KeInitializeTimer(&a->timeoutTimer);
        KeInitializeDpc(&a->timeoutDpc, nt::timeoutDpc, a.get());

        PORT_CONFIGURATION_INFORMATION& c = a->config;
        c.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
        c.AdapterInterfaceType = a->hw.AdapterInterfaceType;
        c.InterruptMode = Latched;
        // Left at SP_UNINITIALIZED_VALUE, it tells maxTransfer the miniport set no limit.
        c.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
        c.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
        c.DmaChannel = SP_UNINITIALIZED_VALUE;
        c.DmaPort = SP_UNINITIALIZED_VALUE;
        c.NumberOfAccessRanges = a->hw.NumberOfAccessRanges;
        c.AccessRanges = a->ranges.empty() ? nullptr : reinterpret_cast<ACCESS_RANGE(*)[]>(a->ranges.data());
        c.NumberOfBuses = 1;
        for (CCHAR& id : c.InitiatorBusId) id = nt::kDefaultInitiatorId;
        c.MapBuffers = a->hw.MapBuffers;
        c.NeedPhysicalAddresses = a->hw.NeedPhysicalAddresses;
        c.TaggedQueuing = a->hw.TaggedQueuing;
        c.AutoRequestSense = a->hw.AutoRequestSense;
        c.MultipleRequestPerLu = a->hw.MultipleRequestPerLu;
        c.ReceiveEvent = a->hw.ReceiveEvent;
        c.MaximumNumberOfTargets = targets;
        c.MaximumNumberOfLogicalUnits = SCSI_MAXIMUM_LOGICAL_UNITS;
        c.DeviceExtensionSize = a->hw.DeviceExtensionSize;
        c.SpecificLuExtensionSize = a->hw.SpecificLuExtensionSize;
        c.SrbExtensionSize = a->hw.SrbExtensionSize;

        {
            // Registered before HwFindAdapter so that adapterOf finds the extension during that
            // call; the number is the adapter's index in the list.
            std::lock_guard g(s.portLock);
            a->number = static_cast<int>(s.adapters.size());
            s.adapters.push_back(a);
        }
        // The miniport gets a NUL-terminated copy, an empty string for an empty value, and null
        // when there is no value at all.
        std::vector<char> argBuffer(argument.begin(), argument.end());
        argBuffer.push_back('\0');
        BOOLEAN again = FALSE;
        // HwFindAdapter runs without the adapter lock or thread context, so ScsiPortNotification
        // or ScsiPortCompleteRequest called from it bug-checks.
        const ULONG result = a->hw.HwFindAdapter(a->extension(), hwContext, nullptr,
                                                 haveArgument ? argBuffer.data() : nullptr, &c, &again);
        bool keep = result == SP_RETURN_FOUND;
        if (!keep) {
            DbgPrint("ScsiPortInitialize: %s adapter %d: HwFindAdapter returned %u\n", service.c_str(), a->number,
                     result);
        } else {
            // The miniport's values are clamped to at least 1 and at most the SCSI limits before
            // scanning relies on them.
            c.NumberOfBuses = std::clamp<UCHAR>(c.NumberOfBuses, 1, SCSI_MAXIMUM_BUSES);
            c.MaximumNumberOfTargets = std::clamp<UCHAR>(c.MaximumNumberOfTargets, 1, SCSI_MAXIMUM_TARGETS);
            c.MaximumNumberOfLogicalUnits =
                std::clamp<UCHAR>(c.MaximumNumberOfLogicalUnits, 1, SCSI_MAXIMUM_LOGICAL_UNITS);
            std::lock_guard g(a->lock);
            BOOLEAN ok = FALSE;
            // HwInitialize runs under the lock with the context set so it may send notifications,
            // which process handles straight after.
            nt::callMiniport(*a, [&] { ok = a->hw.HwInitialize(a->extension()); });
            nt::process(*a);
            if (!ok) {
                DbgPrint("ScsiPortInitialize: %s adapter %d: HwInitialize failed\n", service.c_str(), a->number);
                keep = false;
            }
        }
        // A refused or failed adapter is retired and removed and ends the search; adapters found
        // earlier stay.
        if (!keep) {
            {
                std::lock_guard g(a->lock);
                nt::retire(*a);
            }
            std::lock_guard g(s.portLock);
            std::erase(s.adapters, a);
            break;
        }
        found = true;
        nt::scan(s, a);
        // Another round happens only when HwFindAdapter set again.
        if (!again) break;
    }
    return static_cast<ULONG>(found ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
}

// Each notification is only recorded in the notes; process acts on them after the miniport routine
// returns.
VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE notificationType, PVOID hwDeviceExtension, ...) {
    nt::PortAdapter& a = nt::inPortContext(hwDeviceExtension, "ScsiPortNotification");
    va_list ap;
    va_start(ap, hwDeviceExtension);
    switch (notificationType) {
        case RequestComplete: {
            auto* srb = va_arg(ap, PSCSI_REQUEST_BLOCK);
            const bool active = nt::findActive(a, srb) != nullptr;
            const bool noted =
                std::find(a.notes.completed.begin(), a.notes.completed.end(), srb) != a.notes.completed.end();
            // The SRB must be active and not already completed during this miniport call.
            if (!active || noted) {
                va_end(ap);
                bugCheck("SCSI_REQUEST_COMPLETED_TWICE", "RequestComplete for a request the miniport does not hold");
            }
            if (srb->SrbStatus == SRB_STATUS_PENDING) {
                va_end(ap);
                bugCheck("SCSI_REQUEST_PENDING", "RequestComplete for a request whose status is still pending");
            }
            a.notes.completed.push_back(srb);
            break;
        }
        case NextRequest: a.notes.next = true; break;
        // The path, target and LUN arguments are read off the list and otherwise treated like
        // NextRequest.
        case NextLuRequest:
            (void)va_arg(ap, int);
            (void)va_arg(ap, int);
            (void)va_arg(ap, int);
            a.notes.next = true;
            break;
        case ResetDetected: a.notes.reset = true; break;
        // When one call requests the timer more than once, the last request wins.
        case RequestTimerCall:
            a.notes.timer = true;
            a.notes.timerRoutine = va_arg(ap, PHW_TIMER);
            a.notes.timerMicroseconds = va_arg(ap, ULONG);
            break;
        default: break;
    }
    va_end(ap);
}

// 0xFF in pathId, targetId or lun matches any value; each matching active request not already
// completed gets srbStatus and is noted complete.
VOID ScsiPortCompleteRequest(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, UCHAR srbStatus) {
    nt::PortAdapter& a = nt::inPortContext(hwDeviceExtension, "ScsiPortCompleteRequest");
    constexpr UCHAR kAny = 0xFF;
    for (nt::PortRequest* r : a.active) {
        SCSI_REQUEST_BLOCK& srb = *r->srb;
        if ((pathId != kAny && srb.PathId != pathId) || (targetId != kAny && srb.TargetId != targetId) ||
            (lun != kAny && srb.Lun != lun))
            continue;
        if (std::find(a.notes.completed.begin(), a.notes.completed.end(), &srb) != a.notes.completed.end()) continue;
        srb.SrbStatus = srbStatus;
        a.notes.completed.push_back(&srb);
    }
}

// May be called outside a miniport routine; returns null for a unit that never got a request or
// for a zero-size LU extension.
PVOID ScsiPortGetLogicalUnit(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun) {
    nt::PortAdapter* a = nt::adapterOf(hwDeviceExtension);
    if (!a) bugCheck("SCSI_PORT_CONTEXT", "ScsiPortGetLogicalUnit with an extension that is no adapter's");
    std::unique_lock<std::mutex> held;
    // A thread already running a miniport routine for this adapter holds its lock, and locking the
    // std::mutex again would deadlock.
    if (nt::tPortContext != a) held = std::unique_lock<std::mutex>(a->lock);
    auto it = a->luExt.find(nt::luKey(pathId, targetId, lun));
    if (it == a->luExt.end()) return nullptr;
    return it->second.empty() ? nullptr : it->second.data();
}

VOID ScsiPortLogError(PVOID hwDeviceExtension, PSCSI_REQUEST_BLOCK, UCHAR pathId, UCHAR targetId, UCHAR lun,
                      ULONG errorCode, ULONG uniqueId) {
    nt::PortAdapter* a = nt::adapterOf(hwDeviceExtension);
    if (!a) bugCheck("SCSI_PORT_CONTEXT", "ScsiPortLogError with an extension that is no adapter's");
    static const char* const kNames[] = {"",
                                         "SP_BUS_PARITY_ERROR",
                                         "SP_UNEXPECTED_DISCONNECT",
                                         "SP_INVALID_RESELECTION",
                                         "SP_BUS_TIME_OUT",
                                         "SP_PROTOCOL_ERROR",
                                         "SP_INTERNAL_ADAPTER_ERROR",
                                         "SP_REQUEST_TIMEOUT",
                                         "SP_IRQ_NOT_RESPONDING",
                                         "SP_BAD_FW_WARNING",
                                         "SP_BAD_FW_ERROR"};
    // Codes 1 to 10 are named from the table; 0 and larger codes are logged as "error N".
    const std::string name =
        errorCode < std::size(kNames) && errorCode ? kNames[errorCode] : "error " + std::to_string(errorCode);
    a->ks->logEvent(nt::EventLogEntry{0, a->service, a->number, pathId, targetId, lun, errorCode, uniqueId,
                                      name + " reported by the miniport"});
}

VOID ScsiPortMoveMemory(PVOID writeBuffer, PVOID readBuffer, ULONG length) {
    // memmove, so overlapping buffers are copied correctly.
    std::memmove(writeBuffer, readBuffer, length);
}
