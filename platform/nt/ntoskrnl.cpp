// The kernel proper: IRQL, spin locks, events, timers and DPCs on the
// machine's clock, pool with tags and sites, IRPs, MDLs, driver and device
// objects, the registry and drive C through Zw calls, and debugger output.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "platform/nt/kernel_state.h"
#include "platform/nt/pool_tag.h"

namespace fs = std::filesystem;

namespace nt {

namespace {

// Every live Kernel in construction order, guarded by gKernelsLock; when the current kernel is
// destroyed, the destructor picks the last entry left here.
std::mutex gKernelsLock;
std::vector<Kernel*> gKernels;
// The kernel that the free Ke, Io, Ex and Zw functions act on: the most recently constructed one
// still alive. It is read without taking gKernelsLock.
std::atomic<Kernel*> gCurrent{nullptr};

// Each thread, including the DPC thread, starts at PASSIVE_LEVEL. The level is only tracked and
// checked per thread; nothing preempts on it.
thread_local KIRQL tIrql = PASSIVE_LEVEL;

// Kernel times come in 100 ns units and the machine clock counts milliseconds; 10,000 of the
// former make one of the latter.
constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr std::uint64_t kDriveCClusterBytes = 4096;
constexpr USHORT kIoTypeIrp = 6;
constexpr USHORT kIoTypeFile = 5;
constexpr ULONG kIrpBuiltControl = 0x40000000;  // a control request the I/O manager owns
constexpr ULONG kNoTag = poolTag("None");
constexpr ULONG kSystemBufferTag = poolTag("IoSB");
constexpr ULONG kStringTag = poolTag("Strg");
constexpr UCHAR kObjectEvent = 1;
constexpr UCHAR kObjectTimer = 8;
constexpr ULONG_PTR kFileOpened = 1;

// The kernel lock is the machine clock's own mutex, so kernel state, clock waits and scheduled
// clock callbacks are all serialised by this one lock.
std::unique_lock<std::mutex> kernelLock(Kernel::State& s) {
    return std::unique_lock<std::mutex>(s.m.clock().kernelLock());
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    // Only the first prefix.size() characters are compared, each upper-cased on its own; a string
    // shorter than the prefix never matches.
    return s.size() >= prefix.size() && upper(s.substr(0, prefix.size())) == upper(prefix);
}

// Milliseconds from now until a kernel due time: negative values are
// relative, positive ones absolute, both in 100 ns units; rounded up so that
// a wait never ends early.
machine::Millis deadlineOf(Kernel::State& s, const std::unique_lock<std::mutex>& lk, LONGLONG due) {
    // Example: now = 100 ms and due = -15000 (1.5 ms relative) give 100 + (15000 + 9999) / 10000 =
    // 102. An absolute due of 25000 rounds up to 3 ms after the clock's zero; if that has already
    // passed, now is returned, so the wait is due at once.
    const machine::Millis now = s.m.clock().nowLocked(lk);
    if (due < 0) {
        const LONGLONG rel = -due;
        return now + (rel + kHundredNsPerMs - 1) / kHundredNsPerMs;
    }
    return std::max<machine::Millis>(now, (due + kHundredNsPerMs - 1) / kHundredNsPerMs);
}

void spinAcquire(PKSPIN_LOCK lock) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    // The address of this thread's own tIrql is the owner value. It is nonzero and differs between
    // threads alive at the same time, so 0 can mean free.
    const auto self = reinterpret_cast<ULONG_PTR>(&tIrql);  // unique per thread
    // This only catches a thread taking the same lock twice; a lock owned by another thread just
    // makes the loop below spin.
    if (word.load() == self) bugCheck("SPIN_LOCK_ALREADY_OWNED", "a thread acquired a spin lock it already holds");
    ULONG_PTR expected = 0;
    // On failure, compare_exchange_weak writes the owner it saw into expected, and it may also
    // fail spuriously, so expected is reset to 0 before each retry; yield lets the owner run
    // meanwhile.
    while (!word.compare_exchange_weak(expected, self, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
}

void spinRelease(PKSPIN_LOCK lock) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    // Releasing from a thread other than the recorded owner, or releasing a free lock, stops the
    // machine.
    if (word.load() != reinterpret_cast<ULONG_PTR>(&tIrql))
        bugCheck("SPIN_LOCK_NOT_OWNED", "a thread released a spin lock it does not hold");
    // The release store pairs with the acquire in spinAcquire, so writes made under the lock are
    // visible to the next owner.
    word.store(0, std::memory_order_release);
}

void dpcThreadMain(Kernel::State* s, machine::Clock::ThreadRecord* rec) {
    machine::Clock::ThreadScope scope(s->m.clock(), rec);
    auto lk = kernelLock(*s);
    // The predicate holds on a queued DPC or on shutdown; the notifyAll calls in insertDpcLocked
    // and the destructor make the wait test it again.
    const std::function<bool()> ready = [s] { return !s->dpcQueue.empty() || s->stopping; };
    for (;;) {
        // There is no deadline, so this thread wakes only when notified, never because time
        // passed.
        s->m.clock().waitUntil(lk, ready, std::nullopt);
        // Once stopping is set, the DPCs still queued are run first: the loop exits only when the
        // queue is empty.
        if (s->dpcQueue.empty()) break;  // stopping, nothing left to run
        PKDPC dpc = s->dpcQueue.front();
        s->dpcQueue.pop_front();
        // The DPC leaves queuedDpcs before its routine runs, so the routine or a timer can queue
        // the same DPC again while it executes.
        s->queuedDpcs.erase(dpc);
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        // The fields are copied while the lock is held; the lock is then dropped so the routine
        // can call KeSetEvent, KeInsertQueueDpc and other calls that take the kernel lock.
        lk.unlock();
        tIrql = DISPATCH_LEVEL;
        routine(dpc, ctx, a1, a2);
        // A routine that changes IRQL and does not restore it stops the machine, so a wrong level
        // never carries into the next DPC.
        if (tIrql != DISPATCH_LEVEL) bugCheck("IRQL_UNEXPECTED_VALUE", "a DPC returned at another IRQL than it ran");
        tIrql = PASSIVE_LEVEL;
        lk.lock();
    }
}

}  // namespace

// ---- Kernel object ----------------------------------------------------------

std::string formatTag(ULONG tag) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte is printed first, so tag 0x41424344 prints as "DCBA"; unprintable bytes
        // show as '.'.
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
    }
    return out;
}

std::string siteText(const std::source_location& site) {
    std::string file = site.file_name();
    const auto slash = file.find_last_of('/');
    if (slash != std::string::npos) file = file.substr(slash + 1);
    return file + ":" + std::to_string(site.line()) + " (" + site.function_name() + ")";
}

void bugCheck(const std::string& code, const std::string& detail) {
    const std::string text = "*** STOP: " + code + ": " + detail;
    // The message goes to the current kernel's debugger output, if a kernel exists, and then to
    // stderr; abort never returns, so no caller continues past a stop.
    if (Kernel* k = gCurrent.load()) k->machine().debugOutput(text + "\n");
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}

KIRQL currentIrql() { return tIrql; }
void setIrql(KIRQL irql) { tIrql = irql; }

void requirePassive(const char* call, bool apcOk) {
    // apcOk also admits APC_LEVEL, for calls such as waits that allow it. Any level from
    // DISPATCH_LEVEL up is reported under the DISPATCH_LEVEL name.
    if (tIrql == PASSIVE_LEVEL || (apcOk && tIrql == APC_LEVEL)) return;
    bugCheck("IRQL_NOT_LESS_OR_EQUAL", std::string(call) + " called at " +
                                           (tIrql >= DISPATCH_LEVEL ? "DISPATCH_LEVEL" : "APC_LEVEL") +
                                           "; it may only be called at PASSIVE_LEVEL");
}

Kernel::State& kernelState() { return Kernel::current().state(); }

std::string narrow(const UNICODE_STRING* s) {
    std::string out;
    if (!s || !s->Buffer) return out;
    // Length is in bytes, so Length / 2 units are converted, each encoded on its own as one to
    // three UTF-8 bytes: U+00E9 becomes 0xC3 0xA9 and U+20AC becomes 0xE2 0x82 0xAC. No terminator
    // is needed or read.
    for (USHORT i = 0; i < s->Length / 2; ++i) {
        const char16_t c = s->Buffer[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string widen(const std::string& s) {
    std::u16string out;
    // Each byte becomes one code unit of the same value, with no UTF-8 decoding, so only ASCII
    // text comes back unchanged from narrow followed by widen.
    for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

Kernel::Kernel(machine::Machine& m) : state_(std::make_shared<State>(m)) {
    // The clock record is created before the thread starts and is passed to it, so the record
    // exists before the thread first runs.
    machine::Clock::ThreadRecord* rec = m.clock().preRegister("kernel DPC");
    state_->dpcThread = std::thread(dpcThreadMain, state_.get(), rec);
    std::lock_guard g(gKernelsLock);
    gKernels.push_back(this);
    // The newest kernel becomes current, even while older ones are still alive.
    gCurrent.store(this);
}

void shutdownPorts(Kernel::State& s);  // scsiport.cpp

Kernel::~Kernel() {
    // Ports are shut down while the DPC thread is still running; only after that is the thread
    // told to stop.
    shutdownPorts(*state_);
    {
        auto lk = kernelLock(*state_);
        // stopping is set under the kernel lock and followed by notifyAll, so the DPC thread's
        // wait tests its predicate again and sees the flag.
        state_->stopping = true;
        state_->m.clock().notifyAll();
    }
    // The thread is joined before adapters and units are cleared, so no DPC routine can still be
    // running against them.
    state_->dpcThread.join();
    {
        std::lock_guard g(state_->portLock);
        state_->adapters.clear();
        state_->units.clear();
    }
    std::lock_guard g(gKernelsLock);
    std::erase(gKernels, this);
    // Falls back to the most recently constructed surviving kernel, or to none.
    gCurrent.store(gKernels.empty() ? nullptr : gKernels.back());
}

Kernel& Kernel::current() {
    Kernel* k = gCurrent.load();
    if (!k) {
        std::fprintf(stderr, "no NT kernel: create an nt::Kernel on the machine first\n");
        std::abort();
    }
    return *k;
}

Kernel* Kernel::currentOrNull() { return gCurrent.load(); }

machine::Machine& Kernel::machine() { return state_->m; }

// This is the default handler for every major function a driver leaves unset. It completes the IRP
// itself, so completion routines and the cleanup of built requests still run.
NTSTATUS invalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS Kernel::loadDriver(const std::string& service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driverObject) {
    requirePassive("loadDriver");
    auto driver = std::make_unique<DRIVER_OBJECT>();
    PDRIVER_OBJECT d = driver.get();
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverInit = entry;
    // Entry routines overwrite the slots they handle; every other slot stays on
    // invalidDeviceRequest.
    for (auto& fn : d->MajorFunction) fn = invalidDeviceRequest;
    std::u16string regPath = widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service);
    {
        std::lock_guard g(state_->objLock);
        state_->driverNames[d] = widen("\\Driver\\" + service);
        auto& name = state_->driverNames[d];
        // DriverName points into the string held in driverNames for this driver and carries no
        // terminator, since Length equals MaximumLength.
        d->DriverName = {static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
        state_->drivers.push_back(std::move(driver));
    }
    // The registry path lives on this stack frame, so it is valid only for the duration of the
    // entry call.
    UNICODE_STRING path{static_cast<USHORT>(regPath.size() * 2), static_cast<USHORT>(regPath.size() * 2),
                        regPath.data()};
    // The driver object is recorded and handed out before the entry runs. It is kept even when the
    // entry fails, so unloadDriver can still be called on it.
    if (driverObject) *driverObject = d;
    return entry(d, &path);
}

std::string Kernel::unloadDriver(PDRIVER_OBJECT driverObject) {
    requirePassive("unloadDriver");
    // The returned report covers all outstanding pool, file objects and handles of the whole
    // kernel, not only those of this driver; an empty string means nothing was left.
    if (driverObject && driverObject->DriverUnload) driverObject->DriverUnload(driverObject);
    return leakReport();
}

std::vector<PoolBlock> Kernel::outstandingPool() const {
    std::lock_guard g(state_->poolLock);
    std::vector<PoolBlock> out;
    // The blocks are copied under poolLock, and leakReport formats the copy after the lock is
    // released.
    for (auto& [addr, block] : state_->pool) out.push_back(block);
    return out;
}

std::string Kernel::leakReport() const {
    std::string out;
    for (const PoolBlock& b : outstandingPool())
        out += "pool block not freed: tag '" + formatTag(b.tag) + "', " + std::to_string(b.bytes) +
               " bytes, allocated at " + b.site + "\n";
    std::lock_guard g(state_->objLock);
    if (!state_->fileObjects.empty())
        out += std::to_string(state_->fileObjects.size()) + " file object(s) still referenced\n";
    if (!state_->handles.empty()) out += std::to_string(state_->handles.size()) + " kernel handle(s) not closed\n";
    return out;
}

void Kernel::failPoolAllocationsAfter(int successes) {
    std::lock_guard g(state_->poolLock);
    // poolLeft counts the allocations still allowed to succeed: with 2, the next two succeed and
    // every later one returns null. A negative value is never decremented, so it never fails an
    // allocation.
    state_->poolLeft = successes;
}

std::vector<EventLogEntry> Kernel::eventLog() const {
    std::lock_guard g(state_->logLock);
    return state_->eventLog;
}

void Kernel::clearEventLog() {
    std::lock_guard g(state_->logLock);
    state_->eventLog.clear();
}

void Kernel::State::logEvent(EventLogEntry e) {
    {
        // The timestamp is taken under the kernel lock, which is released before logLock is taken,
        // so the two locks never nest here.
        auto lk = std::unique_lock<std::mutex>(m.clock().kernelLock());
        e.time = m.clock().nowLocked(lk);
    }
    std::lock_guard g(logLock);
    eventLog.push_back(std::move(e));
}

// ---- Pool -------------------------------------------------------------------

PVOID Kernel::State::allocate(POOL_TYPE type, std::size_t bytes, ULONG tag, const std::source_location& site) {
    if (type == PagedPool && tIrql >= DISPATCH_LEVEL)
        bugCheck("IRQL_NOT_LESS_OR_EQUAL", "paged pool allocated at DISPATCH_LEVEL at " + siteText(site));
    if (type != NonPagedPool && type != PagedPool)
        bugCheck("BAD_POOL_CALLER", "unknown pool type at " + siteText(site));
    std::lock_guard g(poolLock);
    // A null return here is the failure injected through failPoolAllocationsAfter.
    if (poolLeft == 0) return nullptr;
    if (poolLeft > 0) --poolLeft;
    // A zero-byte request still gets a one-byte block, so its address is unique; the recorded size
    // stays 0.
    const std::size_t size = std::max<std::size_t>(bytes, 1);
    auto* p = static_cast<std::uint8_t*>(::operator new(size, std::align_val_t(16), std::nothrow));
    if (!p) return nullptr;
    // Pool is not zeroed: a fixed pattern shows code that forgets to initialise.
    std::memset(p, 0xCD, size);
    // Blocks are keyed by start address, which is how free, ExFreePoolWithTag and inNonPagedPool
    // find them.
    pool[reinterpret_cast<std::uintptr_t>(p)] = PoolBlock{p, bytes, tag, type, siteText(site)};
    return p;
}

void Kernel::State::free(PVOID p, const char* caller) {
    // Null, unknown or already freed addresses stop the machine instead of being ignored.
    if (!p) bugCheck("BAD_POOL_CALLER", std::string(caller) + " of a NULL pointer");
    std::size_t bytes = 0;
    {
        std::lock_guard g(poolLock);
        auto it = pool.find(reinterpret_cast<std::uintptr_t>(p));
        if (it == pool.end())
            bugCheck("BAD_POOL_CALLER", std::string(caller) + " of an address that is not an allocated pool block");
        // A zero-byte block is treated as one byte, so a timer or DPC placed at its address is
        // still caught.
        bytes = std::max<std::size_t>(it->second.bytes, 1);
    }
    {
        // A timer or DPC in the block would fire into freed memory.
        auto lk = std::unique_lock<std::mutex>(m.clock().kernelLock());
        // poolLock was released before the kernel lock was taken, so the two never nest. A timer
        // or DPC counts as inside when its own address falls in [lo, hi).
        const auto lo = reinterpret_cast<std::uintptr_t>(p), hi = lo + bytes;
        auto inside = [&](const void* q) {
            const auto a = reinterpret_cast<std::uintptr_t>(q);
            return a >= lo && a < hi;
        };
        for (auto& [timer, token] : activeTimers)
            if (inside(timer))
                bugCheck("TIMER_OR_DPC_INVALID", std::string(caller) + " of a block holding a set timer");
        for (PKDPC dpc : queuedDpcs)
            if (inside(dpc)) bugCheck("TIMER_OR_DPC_INVALID", std::string(caller) + " of a block holding a queued DPC");
    }
    {
        std::lock_guard g(poolLock);
        // The block is erased only after the timer and DPC checks, so a stop message still finds
        // it recorded.
        pool.erase(reinterpret_cast<std::uintptr_t>(p));
    }
    ::operator delete(p, std::align_val_t(16));
}

bool Kernel::State::inNonPagedPool(const void* p, std::size_t bytes) const {
    std::lock_guard g(poolLock);
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    // pool is ordered by address: upper_bound finds the first block starting after a, and the
    // block before it is the only one that can contain a. Example: a 64-byte block at 0x1000 holds
    // a = 0x1020 for 32 bytes (the range ends at 0x1040) but not for 33.
    auto it = pool.upper_bound(a);
    if (it == pool.begin()) return false;
    --it;
    // The range must lie wholly inside one non-paged block; a range spanning two adjacent blocks
    // is rejected.
    return it->second.type == NonPagedPool && a + bytes <= it->first + it->second.bytes;
}

}  // namespace nt

using nt::bugCheck;
using nt::kernelState;
using nt::requirePassive;
using nt::tIrql;

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag, std::source_location site) {
    // The caller's site is stored with the block and named in leak reports and stop messages.
    return kernelState().allocate(poolType, numberOfBytes, tag, site);
}

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes, std::source_location site) {
    return kernelState().allocate(poolType, numberOfBytes, nt::kNoTag, site);
}

VOID ExFreePool(PVOID p) { kernelState().free(p, "ExFreePool"); }

VOID ExFreePoolWithTag(PVOID p, ULONG tag) {
    auto& s = kernelState();
    {
        std::lock_guard g(s.poolLock);
        // Only a tag mismatch on a known block stops here; an unknown address is left to free,
        // which reports it.
        auto it = s.pool.find(reinterpret_cast<std::uintptr_t>(p));
        if (it != s.pool.end() && it->second.tag != tag)
            bugCheck("BAD_POOL_CALLER", "ExFreePoolWithTag with tag '" + nt::formatTag(tag) + "' of a block tagged '" +
                                            nt::formatTag(it->second.tag) + "' allocated at " + it->second.site);
    }
    s.free(p, "ExFreePoolWithTag");
}

// ---- IRQL and spin locks ----------------------------------------------------

KIRQL KeGetCurrentIrql() { return tIrql; }

VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    // Raising to the current level is allowed; only a lower target stops the machine.
    if (newIrql < tIrql) bugCheck("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to a lower IRQL");
    *oldIrql = tIrql;
    tIrql = newIrql;
}

VOID KeLowerIrql(KIRQL newIrql) {
    if (newIrql > tIrql) bugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to a higher IRQL");
    tIrql = newIrql;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK spinLock) { *spinLock = 0; }

VOID KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql) {
    // IRQL is raised before spinning, and the old level is stored only once the lock is held.
    const KIRQL old = tIrql;
    tIrql = DISPATCH_LEVEL;
    nt::spinAcquire(spinLock);
    *oldIrql = old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql) {
    // The lock is released before IRQL drops, so nothing runs at the lower level while still
    // holding it.
    nt::spinRelease(spinLock);
    tIrql = newIrql;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    // The return value is the first entry before the insertion, or null if the list was empty.
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertTailList(head, entry);
    KeReleaseSpinLock(lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    KeReleaseSpinLock(lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    // Returns null for an empty list; otherwise the entry is unlinked while the lock is held.
    PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KeReleaseSpinLock(lock, old);
    return entry;
}

LONG InterlockedIncrement(LONG volatile* addend) {
    // Increment and decrement return the new value, while ExchangeAdd and Exchange return the old
    // one. From 5, InterlockedIncrement gives 6, and InterlockedExchangeAdd with 3 gives 5 and
    // leaves 8.
    return std::atomic_ref<LONG>(*const_cast<LONG*>(addend)).fetch_add(1) + 1;
}
LONG InterlockedDecrement(LONG volatile* addend) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(addend)).fetch_sub(1) - 1;
}
LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).exchange(value);
}
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(addend)).fetch_add(value);
}
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exChange, LONG comperand) {
    // The call returns the value it found. On success comperand already equals that value; on
    // failure compare_exchange_strong stores it there. From 5, the arguments (9, 5) return 5 and
    // store 9, while (9, 4) return 5 and store nothing.
    std::atomic_ref<LONG>(*const_cast<LONG*>(destination)).compare_exchange_strong(comperand, exChange);
    return comperand;
}

// ---- Events, timers, DPCs, waits --------------------------------------------

VOID KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->Header.Type = nt::kObjectEvent;
    // Synchronize marks an auto-reset event, which a satisfied wait clears; a notification event
    // stays set for every waiter.
    event->Header.Synchronize = type == SynchronizationEvent;
    event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    const LONG prev = event->Header.SignalState;
    // notifyAll wakes every waiter to test its predicate again. For a synchronization event, the
    // first waiter to return clears the state under the lock, so the others keep waiting.
    event->Header.SignalState = 1;
    s.m.clock().notifyAll();
    return prev;
}

LONG KeResetEvent(PKEVENT event) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    const LONG prev = event->Header.SignalState;
    event->Header.SignalState = 0;
    return prev;
}

VOID KeClearEvent(PKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PKEVENT event) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    return event->Header.SignalState;
}

VOID KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferredContext) {
    *dpc = KDPC{};
    dpc->Type = 19;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = deferredContext;
}

void nt::Kernel::State::insertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2) {
    // The caller holds the kernel lock. A DPC that is already queued keeps its place and its
    // arguments. queuedDpcs mirrors dpcQueue so that membership tests are quick.
    if (!queuedDpcs.insert(dpc).second) return;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    dpcQueue.push_back(dpc);
    m.clock().notifyAll();
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    if (s.queuedDpcs.count(dpc)) return FALSE;
    s.insertDpcLocked(dpc, systemArgument1, systemArgument2);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    // Only a DPC still waiting is removed. One the DPC thread has already taken has left
    // queuedDpcs, so the call returns FALSE.
    if (!s.queuedDpcs.erase(dpc)) return FALSE;
    std::erase(s.dpcQueue, dpc);
    return TRUE;
}

VOID KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    *timer = KTIMER{};
    timer->Header.Type = nt::kObjectTimer;
    timer->Header.Synchronize = type == SynchronizationTimer;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    // Setting a timer that is already set replaces its due time and DPC; the return value tells
    // whether it was still pending.
    const bool wasSet = s.activeTimers.count(timer) > 0;
    // Each set gets a fresh token. A callback from an earlier set, or from a cancelled timer,
    // finds a different token or none and does nothing.
    const std::uint64_t token = ++s.nextTimerToken;
    s.activeTimers[timer] = token;
    // The signal state is cleared on every set, so a wait after KeSetTimer blocks until the new
    // deadline even if the timer had fired before.
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    const machine::Millis at = nt::deadlineOf(s, lk, dueTime.QuadPart);
    // DueTime holds the machine clock's milliseconds, not the caller's 100 ns value.
    timer->DueTime.QuadPart = at;
    // The callback holds only a weak reference, so a timer still scheduled when its kernel is
    // destroyed fires into nothing.
    std::weak_ptr<nt::Kernel::State> weak = s.weak_from_this();
    s.m.clock().scheduleLocked(at, [weak, timer, token] {
        auto st = weak.lock();
        if (!st) return;
        auto it = st->activeTimers.find(timer);
        if (it == st->activeTimers.end() || it->second != token) return;  // cancelled or set again
        st->activeTimers.erase(it);
        // The timer stays signalled until it is set again; its DPC, if any, is queued with null
        // system arguments.
        timer->Header.SignalState = 1;
        if (timer->Dpc) st->insertDpcLocked(timer->Dpc, nullptr, nullptr);
    });
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    // Only the pending entry is removed, which turns the scheduled callback into a no-op;
    // SignalState and Dpc are left as they are.
    return s.activeTimers.erase(timer) > 0;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    return timer->Header.SignalState != 0;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    // A zero time-out only samples the state, so it is allowed at any IRQL; any other wait needs
    // PASSIVE_LEVEL or APC_LEVEL.
    const bool poll = timeout && timeout->QuadPart == 0;
    if (!poll) requirePassive(timeout ? "KeWaitForSingleObject with a time-out" : "KeWaitForSingleObject", true);
    auto& s = kernelState();
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header->Type != nt::kObjectEvent && header->Type != nt::kObjectTimer)
        bugCheck("INVALID_DISPATCHER_OBJECT",
                 "KeWaitForSingleObject on an object that is neither an event nor a timer");
    auto lk = nt::kernelLock(s);
    bool signalled = header->SignalState > 0;
    if (!signalled && !poll) {
        std::optional<machine::Millis> deadline;
        // With no time-out the wait has no deadline; a relative or absolute time-out is converted
        // by deadlineOf.
        if (timeout) deadline = nt::deadlineOf(s, lk, timeout->QuadPart);
        signalled = s.m.clock().waitUntil(
            lk, [header] { return header->SignalState > 0; }, deadline);
    }
    if (!signalled) return STATUS_TIMEOUT;
    // A synchronization event or timer is consumed by the wait that returns, so one signal
    // releases one waiter; notification objects stay signalled.
    if (header->Synchronize) header->SignalState = 0;
    return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    requirePassive("KeDelayExecutionThread", true);
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    // The predicate never holds, so the wait lasts until the clock reaches the deadline; a
    // positive interval is an absolute time, and one already past returns at once.
    s.m.clock().waitUntil(
        lk, [] { return false; }, nt::deadlineOf(s, lk, interval->QuadPart));
    return STATUS_SUCCESS;
}

VOID KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    auto& s = kernelState();
    auto lk = nt::kernelLock(s);
    // The clock's milliseconds are scaled to 100 ns units, so 1500 ms reads as 15,000,000, counted
    // from the clock's zero.
    currentTime->QuadPart = s.m.clock().nowLocked(lk) * nt::kHundredNsPerMs;
}

// ---- MDLs -------------------------------------------------------------------

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp,
                   std::source_location site) {
    // MDLs come from non-paged pool under their own tag, so IoFreeMdl must release them, and any
    // left unfreed appear in the leak report.
    auto* mdl = static_cast<PMDL>(kernelState().allocate(NonPagedPool, sizeof(MDL), nt::kMdlTag, site));
    if (!mdl) return nullptr;
    *mdl = MDL{};
    mdl->Size = sizeof(MDL);
    mdl->StartVa = virtualAddress;
    mdl->ByteCount = length;
    if (irp) {
        // A primary MDL replaces whatever MdlAddress held. A secondary one is appended to the end
        // of the chain, or starts the chain if there is none.
        if (!secondaryBuffer) {
            irp->MdlAddress = mdl;
        } else {
            PMDL last = irp->MdlAddress;
            while (last && last->Next) last = last->Next;
            if (last)
                last->Next = mdl;
            else
                irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL mdl) { kernelState().free(mdl, "IoFreeMdl"); }

VOID MmBuildMdlForNonPagedPool(PMDL mdl) {
    // The buffer must lie wholly inside one non-paged pool block, as checked by inNonPagedPool;
    // any other buffer stops the machine.
    if (!kernelState().inNonPagedPool(mdl->StartVa, mdl->ByteCount))
        bugCheck("DRIVER_CORRUPTED_MMPOOL", "MmBuildMdlForNonPagedPool on a buffer that is not in non-paged pool");
    // Kernel addresses are host addresses here, so the system mapping is the buffer itself.
    mdl->MappedSystemVa = mdl->StartVa;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY) {
    // Mapping only sets a flag and reuses the same address; an MDL already built for non-paged
    // pool or mapped before keeps its MappedSystemVa.
    if (!(mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA))) {
        mdl->MappedSystemVa = mdl->StartVa;
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

// ---- IRPs -------------------------------------------------------------------

namespace {

PIRP allocateIrp(CCHAR stackSize, const std::source_location& site) {
    // At least one stack location is required, because IofCallDriver always moves down one before
    // dispatching.
    if (stackSize < 1) bugCheck("INVALID_PARAMETER", "IoAllocateIrp with no stack location at " + nt::siteText(site));
    const std::size_t bytes = sizeof(IRP) + std::size_t(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(kernelState().allocate(NonPagedPool, bytes, nt::kIrpTag, site));
    if (!irp) return nullptr;
    // The pool's fill pattern is overwritten, so every field of the IRP and of its stack locations
    // starts at zero.
    std::memset(static_cast<void*>(irp), 0, bytes);
    irp->Type = nt::kIoTypeIrp;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stackSize;
    // Both the index and the pointer start one past the last location. With stackSize 2,
    // CurrentLocation is 3 and the pointer is at index 2; the first IofCallDriver moves to 2 and
    // index 1, the second to 1 and index 0, and a third stops the machine.
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return irp;
}

// The end of a control request the I/O manager built: hand the results to
// the caller and free it.
void finishBuiltRequest(PIRP irp) {
    PVOID system = irp->AssociatedIrp.SystemBuffer;
    const auto outLength = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
    // Successes and warnings (a partial result) carry output; errors do not.
    const bool isError = (static_cast<ULONG>(irp->IoStatus.Status) >> 30) == 3;
    // At most the caller's output size is copied: with Information 100 and an output length of 64,
    // only 64 bytes reach UserBuffer.
    if (system && irp->UserBuffer && !isError)
        std::memcpy(irp->UserBuffer, system, std::min<ULONG_PTR>(irp->IoStatus.Information, outLength));
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    if (system) ExFreePool(system);
    IoFreeIrp(irp);
    // The event is set last, after the IOSB is written and the buffer and IRP are freed, so a
    // thread it wakes finds the results in place.
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN, std::source_location site) { return allocateIrp(stackSize, site); }

VOID IoFreeIrp(PIRP irp) {
    if (!irp || irp->Type != nt::kIoTypeIrp)
        bugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoFreeIrp of something that is not an IRP");
    // An IRP whose CurrentLocation is still within its stack has been passed down and not
    // completed back to the top; freeing it then stops the machine.
    if (irp->CurrentLocation <= irp->StackCount)
        bugCheck("IRP_FREED_WHILE_HELD", "IoFreeIrp of an IRP that a driver below still holds");
    irp->Type = 0;  // a second free is caught by the pool
    kernelState().free(irp, "IoFreeIrp");
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    requirePassive("IoBuildDeviceIoControlRequest");
    // The IRP gets as many stack locations as the target device declares.
    PIRP irp = allocateIrp(deviceObject->StackSize, std::source_location::current());
    if (!irp) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    // The low two bits of the code select the transfer method, and only METHOD_BUFFERED gets a
    // system buffer. It is sized for the larger of input and output, zeroed, then filled with the
    // input: with input 16 and output 64, it holds 16 input bytes followed by 48 zeros.
    if ((ioControlCode & 3) == METHOD_BUFFERED) {
        const ULONG size = std::max(inputBufferLength, outputBufferLength);
        if (size) {
            PVOID system =
                kernelState().allocate(NonPagedPool, size, nt::kSystemBufferTag, std::source_location::current());
            if (!system) {
                // Freeing here passes IoFreeIrp's check, because the IRP was never sent down and
                // CurrentLocation is still past the stack.
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memset(system, 0, size);
            if (inputBuffer && inputBufferLength) std::memcpy(system, inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system;
        }
    }
    // This flag makes completion past the top location run finishBuiltRequest instead of stopping
    // the machine.
    irp->Flags |= nt::kIrpBuiltControl;
    irp->UserBuffer = outputBuffer;
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(outputBufferLength));
    irp->UserEvent = event;
    irp->UserIosb = ioStatusBlock;
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    // Moves down one location. If none is left, because a device's StackSize is too small for its
    // chain, the machine stops.
    if (--irp->CurrentLocation <= 0)
        bugCheck("NO_MORE_IRP_STACK_LOCATIONS", "IoCallDriver with no stack location left for the next driver");
    PIO_STACK_LOCATION sl = --irp->Tail.Overlay.CurrentStackLocation;
    sl->DeviceObject = deviceObject;
    // The dispatch routine is chosen by the MajorFunction the caller set in the location that has
    // just become current.
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[sl->MajorFunction];
    return dispatch(deviceObject, irp);
}

VOID IofCompleteRequest(PIRP irp, CCHAR) {
    // Only a driver that holds the IRP may complete it, meaning some location is current; a second
    // completion finds none and stops.
    if (irp->Type != nt::kIoTypeIrp || irp->CurrentLocation > irp->StackCount)
        bugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoCompleteRequest of an IRP that no driver holds");
    if (irp->IoStatus.Status == STATUS_PENDING) bugCheck("INVALID_PARAMETER", "IoCompleteRequest with STATUS_PENDING");
    // Walk up the stack, calling each completion routine that asked for this outcome.
    while (irp->CurrentLocation <= irp->StackCount) {
        // Each pass pops one location, returning the IRP to the level above before that level's
        // completion routine runs.
        PIO_STACK_LOCATION sl = irp->Tail.Overlay.CurrentStackLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) != 0;
        const NTSTATUS status = irp->IoStatus.Status;
        const bool invoke = (NT_SUCCESS(status) && (sl->Control & SL_INVOKE_ON_SUCCESS)) ||
                            (!NT_SUCCESS(status) && (sl->Control & SL_INVOKE_ON_ERROR)) ||
                            (irp->Cancel && (sl->Control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
        PVOID context = sl->Context;
        // The location is zeroed before its routine runs, so each routine and context is used
        // once.
        std::memset(static_cast<void*>(sl), 0, sizeof(*sl));
        if (routine && invoke) {
            // The device passed in is the one at the level the IRP has returned to; at the top of
            // the stack it is null.
            PDEVICE_OBJECT device =
                irp->CurrentLocation == irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // The routine may free the IRP: nothing touches it after a "keep it" answer.
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // Without a routine to see it, pending status is carried up to the next level.
            IoMarkIrpPending(irp);
        }
    }
    // Built requests are finished here. Any other IRP reaching the top stops the machine, because
    // the driver that allocated it must keep it with STATUS_MORE_PROCESSING_REQUIRED.
    if (irp->Flags & nt::kIrpBuiltControl) {
        finishBuiltRequest(irp);
        return;
    }
    bugCheck("IRP_COMPLETED_TO_TOP",
             "an IRP from IoAllocateIrp completed past its owner; its completion routine must keep it "
             "(STATUS_MORE_PROCESSING_REQUIRED) and free it");
}

// Each kernel has one cancel spin lock; taking it raises to DISPATCH_LEVEL like any spin lock.
VOID IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&kernelState().cancelLock, irql); }
VOID IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&kernelState().cancelLock, irql); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
    // The swap is atomic, so a cancel and a driver clearing the routine cannot both obtain it; the
    // previous routine is returned.
    return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(cancelRoutine);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    if (irp->Type != nt::kIoTypeIrp) bugCheck("INVALID_PARAMETER", "IoCancelIrp of something that is not an IRP");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set before the routine is taken, so a driver that sets a routine later can see the
    // flag.
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    // With no routine registered, the IRP is only flagged, and the lock is released here.
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The saved IRQL is stored in the IRP so that the cancel routine can pass it to
    // IoReleaseCancelSpinLock.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    routine(device, irp);  // releases the cancel spin lock
    return TRUE;
}

// ---- Devices and files ------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* deviceObject) {
    requirePassive("IoCreateDevice");
    auto& s = kernelState();
    // Names are stored upper-cased, so lookups ignore ASCII case; an unnamed device is never
    // entered in deviceNames.
    std::string name = nt::upper(nt::narrow(deviceName));
    std::lock_guard g(s.objLock);
    if (!name.empty() && s.deviceNames.count(name)) return STATUS_OBJECT_NAME_COLLISION;
    // The extension starts at the first 16-byte boundary after the object, so a 184-byte object
    // puts it at offset 192. Object and extension share one zeroed block outside the pool, so
    // devices never appear in leak reports.
    const std::size_t extOffset = (sizeof(DEVICE_OBJECT) + 15) & ~std::size_t(15);
    auto* block = static_cast<std::uint8_t*>(::operator new(extOffset + deviceExtensionSize, std::align_val_t(16)));
    std::memset(block, 0, extOffset + deviceExtensionSize);
    auto* dev = new (block) DEVICE_OBJECT{};
    dev->Type = 3;
    dev->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT));
    dev->DriverObject = driverObject;
    dev->DeviceExtension = deviceExtensionSize ? block + extOffset : nullptr;
    dev->DeviceType = deviceType;
    dev->Characteristics = deviceCharacteristics;
    dev->StackSize = 1;
    dev->Flags = DO_DEVICE_INITIALIZING;
    // New devices go to the head of the driver's device list.
    dev->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = dev;
    if (!name.empty()) s.deviceNames[name] = dev;
    *deviceObject = dev;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
    requirePassive("IoDeleteDevice");
    auto& s = kernelState();
    {
        std::lock_guard g(s.objLock);
        // Every name mapped to this device is dropped, then the device is unlinked from its
        // driver's list.
        std::erase_if(s.deviceNames, [&](const auto& kv) { return kv.second == deviceObject; });
        PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
        while (*link && *link != deviceObject) link = &(*link)->NextDevice;
        if (*link) *link = deviceObject->NextDevice;
    }
    // The device is destroyed and freed with the same alignment IoCreateDevice used to allocate
    // it.
    deviceObject->~DEVICE_OBJECT();
    ::operator delete(static_cast<void*>(deviceObject), std::align_val_t(16));
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject) {
    requirePassive("IoGetDeviceObjectPointer");
    auto& s = kernelState();
    std::lock_guard g(s.objLock);
    auto it = s.deviceNames.find(nt::upper(nt::narrow(objectName)));
    if (it == s.deviceNames.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // File objects are plain heap objects counted in fileObjects. Each starts with one reference,
    // which the caller releases with ObDereferenceObject; the device comes back with no reference
    // of its own.
    auto* file = new FILE_OBJECT{};
    file->Type = nt::kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = it->second;
    s.fileObjects[file] = 1;
    *fileObject = file;
    *deviceObject = it->second;
    return STATUS_SUCCESS;
}

VOID ObReferenceObject(PVOID object) {
    auto& s = kernelState();
    std::lock_guard g(s.objLock);
    auto it = s.fileObjects.find(static_cast<PFILE_OBJECT>(object));
    // References are counted only for file objects created here; any other object is ignored.
    if (it != s.fileObjects.end()) ++it->second;
}

VOID ObDereferenceObject(PVOID object) {
    auto& s = kernelState();
    std::lock_guard g(s.objLock);
    auto it = s.fileObjects.find(static_cast<PFILE_OBJECT>(object));
    if (it == s.fileObjects.end()) {
        for (auto& [name, dev] : s.deviceNames)
            if (dev == object) return;  // device objects live until deleted
        bugCheck("REFERENCE_BY_POINTER", "ObDereferenceObject of an object with no reference left");
    }
    // The last dereference deletes the file object and removes it from the count.
    if (--it->second == 0) {
        delete it->first;
        s.fileObjects.erase(it);
    }
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion) {
    UCHAR major = 0, minor = 0;
    switch (kernelState().m.os()) {
        case machine::Os::Win95: return FALSE;
        case machine::Os::Win98: major = 1, minor = 0x00; break;
        case machine::Os::WinMe: major = 1, minor = 0x05; break;
        case machine::Os::Win2000: major = 1, minor = 0x10; break;
        case machine::Os::WinXP: major = 1, minor = 0x20; break;
    }
    // TRUE when the requested version is at most the system's own: on WinXP (1.0x20), a request
    // for 1.0x10 is TRUE and one for 1.0x30 is FALSE. Win95 answers FALSE to every request.
    return majorVersion < major || (majorVersion == major && minorVersion <= minor);
}

// ---- Registry and drive C through Zw calls ----------------------------------

struct nt::Kernel::State::ZwObject {
    // A handle object refers either to a registry key (isKey with keyPath) or to a host file open
    // for reading; the destructor closes the file when the last shared reference goes.
    bool isKey = false;
    std::string keyPath;  // "HKEY_LOCAL_MACHINE\..."
    std::FILE* file = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    ~ZwObject() {
        if (file) std::fclose(file);
    }
};

namespace {

using ZwObject = nt::Kernel::State::ZwObject;

// A shared reference is returned, so the object stays alive for the call using it even if ZwClose
// erases the handle meanwhile.
std::shared_ptr<ZwObject> lookupHandle(nt::Kernel::State& s, HANDLE h) {
    std::lock_guard g(s.objLock);
    auto it = s.handles.find(h);
    return it == s.handles.end() ? nullptr : it->second;
}

HANDLE addHandle(nt::Kernel::State& s, std::shared_ptr<ZwObject> obj) {
    std::lock_guard g(s.objLock);
    HANDLE h = reinterpret_cast<HANDLE>(s.nextHandle);
    // Handles step by 4 and are never reused within one kernel.
    s.nextHandle += 4;
    s.handles[h] = std::move(obj);
    return h;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty components are kept: "a\\\\b" gives "a", "" and "b", and an empty string gives one
    // empty part, which resolveDriveC rejects.
    while (start <= path.size()) {
        const std::size_t end = path.find('\\', start);
        parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// "\Registry\Machine\X" -> "HKEY_LOCAL_MACHINE\X"; empty for other names.
std::string registryPath(const std::string& name) {
    // A root must match as a whole component: "\\Registry\\Machine" and
    // "\\Registry\\Machine\\Software" map, but "\\Registry\\MachineX" does not. Case is ignored in
    // the prefix, and the rest of the name is kept as given.
    static const std::pair<const char*, const char*> kRoots[] = {
        {"\\Registry\\Machine", "HKEY_LOCAL_MACHINE"},
        {"\\Registry\\User", "HKEY_USERS"},
    };
    for (auto [prefix, root] : kRoots) {
        const std::string p = prefix;
        if (!nt::startsWithNoCase(name, p)) continue;
        const std::string rest = name.substr(p.size());
        if (rest.empty()) return root;
        if (rest[0] != '\\') continue;
        return root + rest;
    }
    return {};
}

void put32(std::uint8_t* at, ULONG v) { std::memcpy(at, &v, 4); }

// The value's data as the kernel sees it: strings in UTF-16.
std::vector<std::uint8_t> kernelData(const machine::RegValue& v) {
    // Non-string values pass through unchanged. Each byte of string data gets a zero high byte, so
    // "AB" becomes 41 00 42 00.
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ && v.type != REG_MULTI_SZ) return v.data;
    std::vector<std::uint8_t> out;
    for (std::uint8_t b : v.data) {
        out.push_back(b);
        out.push_back(0);
    }
    return out;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes) {
    requirePassive("ZwOpenKey");
    auto& s = kernelState();
    std::string name = nt::narrow(objectAttributes->ObjectName);
    std::string path;
    // With a RootDirectory, the name is relative to an open key handle; an empty name opens the
    // same key again under a new handle.
    if (objectAttributes->RootDirectory) {
        auto root = lookupHandle(s, objectAttributes->RootDirectory);
        if (!root || !root->isKey) return STATUS_INVALID_HANDLE;
        path = name.empty() ? root->keyPath : root->keyPath + "\\" + name;
    } else {
        path = registryPath(name);
        if (path.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    while (!path.empty() && path.back() == '\\') path.pop_back();
    if (!s.m.registry().keyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto key = std::make_shared<ZwObject>();
    key->isKey = true;
    key->keyPath = path;
    *keyHandle = addHandle(s, std::move(key));
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength) {
    requirePassive("ZwQueryValueKey");
    auto& s = kernelState();
    auto key = lookupHandle(s, keyHandle);
    if (!key || !key->isKey) return STATUS_INVALID_HANDLE;
    const std::string name = nt::narrow(valueName);
    auto value = s.m.registry().value(key->keyPath, name);
    if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::vector<std::uint8_t> data = kernelData(*value);
    const std::u16string wideName = nt::widen(name);
    const ULONG nameBytes = static_cast<ULONG>(wideName.size() * 2);
    const ULONG dataBytes = static_cast<ULONG>(data.size());

    // fixed is the part that must fit before any header is written, and needed is the whole
    // record. resultLength always receives needed, so a caller can retry with that size.
    ULONG fixed = 0, needed = 0, dataOffset = 0;
    switch (infoClass) {
        case KeyValueBasicInformation:  // TitleIndex, Type, NameLength, Name
            fixed = 12;
            needed = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // Full information puts the data after the name, rounded up to 4 bytes: with a 20-byte
            // fixed part and a 10-byte name, the data starts at (30 + 3) & ~3 = 32.
            dataOffset = (fixed + nameBytes + 3) & ~3u;
            needed = dataOffset + dataBytes;
            break;
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            needed = fixed + dataBytes;
            break;
        default: return STATUS_INVALID_PARAMETER;
    }
    if (resultLength) *resultLength = needed;
    // If the buffer is below fixed or null, nothing is written. Between fixed and needed, the
    // header fields are filled and STATUS_BUFFER_OVERFLOW is returned, so the caller still learns
    // the type and lengths.
    if (length < fixed || !keyValueInformation) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<std::uint8_t*>(keyValueInformation);
    put32(out, 0);
    put32(out + 4, value->type);
    switch (infoClass) {
        case KeyValueBasicInformation:
            put32(out + 8, nameBytes);
            if (length < needed) return STATUS_BUFFER_OVERFLOW;
            std::memcpy(out + fixed, wideName.data(), nameBytes);
            break;
        case KeyValueFullInformation:
            put32(out + 8, dataOffset);
            put32(out + 12, dataBytes);
            put32(out + 16, nameBytes);
            if (length < needed) return STATUS_BUFFER_OVERFLOW;
            std::memcpy(out + fixed, wideName.data(), nameBytes);
            if (dataBytes) std::memcpy(out + dataOffset, data.data(), dataBytes);
            break;
        default:
            put32(out + 8, dataBytes);
            if (length < needed) return STATUS_BUFFER_OVERFLOW;
            if (dataBytes) std::memcpy(out + fixed, data.data(), dataBytes);
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    requirePassive("ZwClose");
    auto& s = kernelState();
    std::lock_guard g(s.objLock);
    // Closing drops the handle's reference; a file closes once no running call still holds the
    // object.
    return s.handles.erase(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

namespace {

// The host file of a "\DosDevices\C:\..." name, each component matched
// without regard to case when asked; stays inside drive C.
NTSTATUS resolveDriveC(const std::string& name, bool caseInsensitive, fs::path* out) {
    std::string rest;
    for (const char* prefix : {"\\DosDevices\\", "\\??\\"})
        if (nt::startsWithNoCase(name, prefix)) rest = name.substr(std::strlen(prefix));
    if (rest.size() < 2 || rest[1] != ':') return STATUS_OBJECT_PATH_NOT_FOUND;
    // Only drive C maps to the host; other letters, and a machine with no drive C root, give a
    // missing path.
    if (std::toupper(static_cast<unsigned char>(rest[0])) != 'C') return STATUS_OBJECT_PATH_NOT_FOUND;
    const std::string root = kernelState().m.driveC();
    if (root.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    rest = rest.substr(2);
    // A name with nothing after "C:", or no backslash after it, is invalid.
    if (rest.empty() || rest[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
    const std::vector<std::string> parts = splitPath(rest.substr(1));
    fs::path at = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const bool last = i + 1 == parts.size();
        // Empty, ".", ".." and '/'-containing components are refused outright, so no component can
        // climb out of or alias the root.
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
            return STATUS_OBJECT_NAME_INVALID;
        std::error_code ec;
        fs::path next = at / part;
        // The exact name is tried first. Only when it is missing and the caller set
        // OBJ_CASE_INSENSITIVE is the directory scanned for a match ignoring ASCII case, and the
        // first match is taken.
        if (!fs::exists(next, ec) && caseInsensitive) {
            for (const auto& entry : fs::directory_iterator(at, ec)) {
                if (nt::upper(entry.path().filename().string()) == nt::upper(part)) {
                    next = entry.path();
                    break;
                }
            }
        }
        // A missing last component is a missing name; a missing earlier component is a missing
        // path.
        if (!fs::exists(next, ec)) return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        at = next;
    }
    // A link on the host must not lead out of drive C.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(at, ec), base = fs::weakly_canonical(root, ec);
    const fs::path rel = real.lexically_relative(base);
    // A target that resolves outside the root yields a relative path starting with "..", and one
    // that cannot be related to it yields an empty path; both are refused.
    if (rel.empty() || *rel.begin() == "..") return STATUS_OBJECT_NAME_INVALID;
    *out = at;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition,
                      ULONG createOptions, PVOID, ULONG) {
    requirePassive("ZwCreateFile");
    auto& s = kernelState();
    // Drive C is open to kernel drivers for reading only.
    constexpr ACCESS_MASK kWriting = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE;
    // Only opening an existing file for reading is supported: any other create disposition, or any
    // write-type access, returns STATUS_NOT_SUPPORTED.
    if (createDisposition != FILE_OPEN || (desiredAccess & kWriting)) return STATUS_NOT_SUPPORTED;
    if (createOptions & FILE_DIRECTORY_FILE) return STATUS_NOT_SUPPORTED;
    fs::path host;
    const NTSTATUS status = resolveDriveC(nt::narrow(objectAttributes->ObjectName),
                                          (objectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0, &host);
    if (!NT_SUCCESS(status)) return status;
    std::error_code ec;
    if (fs::is_directory(host, ec)) return STATUS_FILE_IS_A_DIRECTORY;
    auto file = std::make_shared<ZwObject>();
    file->file = std::fopen(host.c_str(), "rb");
    if (!file->file) return STATUS_ACCESS_DENIED;
    // The size is read once at open, so all later reads are bounded by the size the file had then.
    file->size = fs::file_size(host, ec);
    if (ec) return STATUS_ACCESS_DENIED;
    *fileHandle = addHandle(s, std::move(file));
    if (ioStatusBlock) *ioStatusBlock = {STATUS_SUCCESS, nt::kFileOpened};
    return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byteOffset, PULONG) {
    requirePassive("ZwReadFile");
    auto file = lookupHandle(kernelState(), fileHandle);
    if (!file || !file->file) return STATUS_INVALID_HANDLE;
    if (byteOffset && byteOffset->QuadPart < 0) return STATUS_INVALID_PARAMETER;
    // An explicit offset is used as given and also moves the stored position; without one, reading
    // continues where the last read stopped.
    const std::uint64_t offset = byteOffset ? static_cast<std::uint64_t>(byteOffset->QuadPart) : file->position;
    // Reading at or past the end returns STATUS_END_OF_FILE with nothing read.
    if (offset >= file->size) {
        if (ioStatusBlock) *ioStatusBlock = {STATUS_END_OF_FILE, 0};
        return STATUS_END_OF_FILE;
    }
    // The request is clipped to the file's end: size 100, offset 90 and length 50 read 10 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, file->size - offset));
    std::size_t got = 0;
    if (std::fseek(file->file, static_cast<long>(offset), SEEK_SET) == 0) got = std::fread(buffer, 1, want, file->file);
    // A short read or a failed seek reports how many bytes arrived and leaves the position
    // unchanged.
    if (got != want) {
        if (ioStatusBlock) *ioStatusBlock = {STATUS_DEVICE_DATA_ERROR, got};
        return STATUS_DEVICE_DATA_ERROR;
    }
    file->position = offset + got;
    if (ioStatusBlock) *ioStatusBlock = {STATUS_SUCCESS, got};
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation, ULONG length,
                                FILE_INFORMATION_CLASS infoClass) {
    requirePassive("ZwQueryInformationFile");
    constexpr NTSTATUS kInfoLengthMismatch = ntStatus(0xC0000004);
    auto file = lookupHandle(kernelState(), fileHandle);
    if (!file || !file->file) return STATUS_INVALID_HANDLE;
    if (infoClass == FileStandardInformation) {
        // A buffer too small for the structure gets STATUS_INFO_LENGTH_MISMATCH, and nothing is
        // written.
        if (length < sizeof(FILE_STANDARD_INFORMATION)) return kInfoLengthMismatch;
        FILE_STANDARD_INFORMATION info{};
        // The allocation size is rounded up to whole 4096-byte clusters: 5000 bytes give 2
        // clusters, or 8192, and an empty file gives 0.
        const std::uint64_t clusters = (file->size + nt::kDriveCClusterBytes - 1) / nt::kDriveCClusterBytes;
        info.AllocationSize.QuadPart = static_cast<LONGLONG>(clusters * nt::kDriveCClusterBytes);
        info.EndOfFile.QuadPart = static_cast<LONGLONG>(file->size);
        info.NumberOfLinks = 1;
        std::memcpy(fileInformation, &info, sizeof(info));
        if (ioStatusBlock) *ioStatusBlock = {STATUS_SUCCESS, sizeof(info)};
        return STATUS_SUCCESS;
    }
    if (infoClass == FilePositionInformation) {
        if (length < sizeof(FILE_POSITION_INFORMATION)) return kInfoLengthMismatch;
        FILE_POSITION_INFORMATION info{};
        info.CurrentByteOffset.QuadPart = static_cast<LONGLONG>(file->position);
        std::memcpy(fileInformation, &info, sizeof(info));
        if (ioStatusBlock) *ioStatusBlock = {STATUS_SUCCESS, sizeof(info)};
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// ---- Strings and debugger output --------------------------------------------

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    // Code units are counted up to the terminator; a null source gives an empty string with a null
    // buffer.
    std::size_t n = 0;
    if (source)
        while (source[n]) ++n;
    // The count is capped at 0x7FFE units so that Length, and MaximumLength with its terminator
    // (0xFFFE bytes), fit a USHORT.
    n = std::min<std::size_t>(n, 0x7FFE);
    // The string borrows the caller's buffer; nothing is allocated, so nothing needs freeing.
    destination->Buffer = const_cast<PWSTR>(source);
    destination->Length = static_cast<USHORT>(n * 2);
    destination->MaximumLength = static_cast<USHORT>(source ? n * 2 + 2 : 0);
}

VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
    // The length is capped at 0xFFFE so that MaximumLength, which counts the terminator, still
    // fits in 0xFFFF.
    const std::size_t n = source ? std::min<std::size_t>(std::strlen(source), 0xFFFE) : 0;
    destination->Buffer = const_cast<PCHAR>(source);
    destination->Length = static_cast<USHORT>(n);
    destination->MaximumLength = static_cast<USHORT>(source ? n + 1 : 0);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source, BOOLEAN allocate) {
    // Each ANSI byte becomes one UTF-16 unit, so a 3-byte source needs 6 bytes, plus 2 for a
    // terminator.
    const std::size_t bytes = std::size_t(source->Length) * 2;
    if (bytes + 2 > 0xFFFF) return STATUS_INVALID_PARAMETER;
    if (allocate) {
        // With allocate set, the buffer comes from paged pool under the "Strg" tag and must be
        // released with RtlFreeUnicodeString.
        destination->Buffer = static_cast<PWSTR>(
            kernelState().allocate(PagedPool, bytes + 2, nt::kStringTag, std::source_location::current()));
        if (!destination->Buffer) return STATUS_NO_MEMORY;
        destination->MaximumLength = static_cast<USHORT>(bytes + 2);
    } else if (destination->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < source->Length; ++i)
        destination->Buffer[i] = static_cast<char16_t>(static_cast<unsigned char>(source->Buffer[i]));
    // A terminator is written only when the buffer has room for it; Length never counts it.
    if (destination->MaximumLength >= bytes + 2) destination->Buffer[source->Length] = 0;
    destination->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING unicodeString) {
    // The buffer is cleared after freeing, so a second call does nothing.
    if (unicodeString->Buffer) ExFreePool(unicodeString->Buffer);
    unicodeString->Buffer = nullptr;
    unicodeString->Length = unicodeString->MaximumLength = 0;
}

ULONG DbgPrint(PCSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    // The first pass only measures the text. A va_list cannot be reused once vsnprintf has
    // consumed it, so the second pass uses the copy.
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // A formatting error, which makes n negative, prints an empty string.
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // size() + 1 lets vsnprintf write its terminator into the slot std::string keeps after the
    // text.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    // The text goes to the current kernel's machine as one piece, with no newline added.
    kernelState().m.debugOutput(text);
    return STATUS_SUCCESS;
}
