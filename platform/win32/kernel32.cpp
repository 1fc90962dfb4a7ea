// Kernel services of the emulated machine: files on device links, overlapped
// transfers with completion routines, events, mutexes, critical sections,
// threads, waits on the machine's clock, page memory and debugger output.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/machine/process.h"
#include "platform/storage/stack.h"
#include "platform/win32/files.h"
#include "platform/win32/windows.h"

using machine::Clock;
using machine::Machine;

namespace {

// Per-thread value that GetLastError returns and SetLastError and the calls below write;
// thread_local, so one thread's error never shows through another's.
thread_local DWORD tLastError = 0;

// Holds the clock's kernel lock, under which the handle table, the objects and the completion
// queues below are read and changed.
std::unique_lock<std::mutex> kernel(Machine& m) { return std::unique_lock<std::mutex>(m.clock().kernelLock()); }

// Resolves a handle to its object and casts it to T; the result is null when the handle is unknown
// or names another kind of object.
template <class T>
std::shared_ptr<T> lookup(Machine& m, HANDLE h) {
    return std::dynamic_pointer_cast<T>(m.object(h));
}

// INFINITE means no deadline; otherwise ms is added to the clock's current time, e.g. now 1000 and
// ms 250 give a deadline of 1250.
std::optional<machine::Millis> deadlineAfter(Machine& m, const std::unique_lock<std::mutex>& lk, DWORD ms) {
    if (ms == INFINITE) return std::nullopt;
    return m.clock().nowLocked(lk) + ms;
}

// Runs the calling thread's queued completion routines outside the lock.
bool runApcs(Machine& m, std::unique_lock<std::mutex>& lk) {
    // Takes the whole queue at once, so routines queued while these run wait for a later call; the
    // lock is dropped because a routine may call back into functions here that take the same
    // non-recursive lock.
    auto apcs = m.clock().takeApcs(Clock::currentThread());
    if (apcs.empty()) return false;
    lk.unlock();
    for (auto& fn : apcs) fn();
    lk.lock();
    return true;
}

// Core of both WaitForSingleObject calls. An alertable wait first runs routines already queued and
// returns WAIT_IO_COMPLETION without waiting; otherwise it sleeps until the object is signalled
// for this thread, a routine is queued, or the deadline passes. consume then takes the object and
// reports whether it was abandoned.
DWORD waitOne(HANDLE h, DWORD ms, bool alertable) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    auto obj = m.object(h);
    if (!obj || !obj->waitable()) {
        tLastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    Clock::ThreadRecord* self = Clock::currentThread();
    if (alertable && runApcs(m, lk)) return WAIT_IO_COMPLETION;
    const std::function<bool()> ready = [&] { return obj->signalled(self) || (alertable && m.clock().hasApc(self)); };
    // A false result from waitUntil is taken as the deadline passing.
    if (!m.clock().waitUntil(lk, ready, deadlineAfter(m, lk, ms))) return WAIT_TIMEOUT;
    // A routine queued during the wait wins over the object, which is then left unconsumed even if
    // it was signalled too.
    if (alertable && runApcs(m, lk)) return WAIT_IO_COMPLETION;
    return obj->consume(self) ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

using Completion = std::function<void(std::uint32_t, std::uint32_t)>;

// Shared by ReadFileEx and WriteFileEx. The handle is checked and marked starting under the lock,
// the device call runs with the lock released, and its result decides the rest: an immediate
// result queues the routine at once, while a pending result or a device delay parks the completion
// on the file until the scheduled callback, CancelIo or CloseHandle ends it.
BOOL startTransfer(HANDLE hFile, LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine, bool write,
                   std::uint8_t* buffer, DWORD length) {
    Machine& m = Machine::current();
    std::shared_ptr<machine::FileObject> file;
    const std::uint64_t self = Clock::currentThreadId();
    {
        auto lk = kernel(m);
        file = lookup<machine::FileObject>(m, hFile);
        if (!file || !ov || !routine) {
            tLastError = file ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
            return FALSE;
        }
        // starting covers the window where the device call runs without the lock, so a second call
        // on the same handle cannot slip in before pending is set.
        if (file->pending.active || file->starting) {
            tLastError = ERROR_INVALID_PARAMETER;  // one transfer at a time on a handle
            return FALSE;
        }
        file->starting = true;
    }
    // The completion routine runs later, on this thread, during an alertable wait
    // (never, if the thread has ended by then).
    Completion complete = [&m, self, ov, routine](std::uint32_t error, std::uint32_t bytes) {
        // ov and routine are captured into the queued call, so the caller's OVERLAPPED must stay
        // valid until the routine runs.
        m.clock().queueApc(self, [ov, routine, error, bytes] { routine(error, bytes, ov); });
    };
    // Runs with the kernel lock released; starting keeps other transfers off this handle
    // meanwhile.
    machine::TransferResult r = write ? file->device->write({buffer, length}) : file->device->read({buffer, length});
    auto lk = kernel(m);
    file->starting = false;
    // A pending result is left for the device to finish; a delay alone schedules the completion on
    // the machine clock.
    if (r.pending || r.delayMs > 0) {
        file->pending.active = true;
        file->pending.thread = self;
        file->pending.complete = std::move(complete);
        // The token tells the scheduled callback whether its transfer is still the pending one.
        // E.g. token 3 is scheduled, then cancelled, and a new transfer makes it 4; the callback
        // made for 3 then returns without doing anything.
        const std::uint64_t token = ++file->pending.token;
        if (!r.pending) {
            // The device needs time: the transfer completes later unless cancelled first.
            m.clock().scheduleLocked(m.clock().nowLocked(lk) + r.delayMs, [file, token, r] {
                if (!file->pending.active || file->pending.token != token) return;
                file->pending.active = false;
                auto done = std::move(file->pending.complete);
                done(r.error, r.bytes);
            });
        }
    } else {
        // Even a finished transfer only queues its routine, which runs in the thread's next
        // alertable wait, never inside this call.
        complete(r.error, r.bytes);
    }
    // TRUE means the transfer was started, not that it succeeded; the outcome reaches the routine
    // as an error code and a byte count.
    tLastError = ERROR_SUCCESS;
    return TRUE;
}

// Ends the transfer outstanding on a file, if any, as aborted. Under the lock;
// true when there was one (the device is then told, outside the lock).
bool abortPending(machine::FileObject& file) {
    if (!file.pending.active) return false;
    file.pending.active = false;
    auto done = std::move(file.pending.complete);
    if (done) done(ERROR_OPERATION_ABORTED, 0);
    return true;
}

// How long after CancelIo the driver ends the cancelled request.
constexpr machine::Millis kCancelCompletionMs = 0;

// State behind a CRITICAL_SECTION's impl pointer: the owning thread and how many times it has
// entered, so the same thread may enter again and only the last leave frees the section.
struct CsImpl {
    std::uint64_t owner = 0;  // thread id; 0 when free
    std::uint32_t count = 0;
};

// Error that ReleaseMutex sets when the caller does not own the mutex.
constexpr DWORD kErrorNotOwner = 288;
// Numbers the names of new threads' clock records: 1, 2, 3 and on.
std::atomic<std::uint32_t> gThreadsCreated{0};
// Source of the per-open ids that devices use to tell handles apart; the first open gets 1.
std::atomic<std::uint64_t> gOpenIds{0};

}  // namespace

// Routes by path: volume paths and drive C: paths go to the openers in files.cpp, and any other
// name must be a device link the machine knows. A link accepts only OPEN_EXISTING unless its
// device ignores the disposition; the device may still refuse with its own error, and only once it
// agrees is a FileObject made and given a handle.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    Machine& m = Machine::current();
    // A null name is treated as an empty one.
    const std::string name = lpFileName ? lpFileName : "";
    m.noteOpenAttempt(name);
    storage::StorageStack::of(m);  // the PC's drives and their links exist from the first open on
    if (win32::isVolumePath(name))
        return win32::createVolumeFile(name, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
    if (win32::isDriveCPath(name)) return win32::createDriveCFile(name, dwDesiredAccess, dwCreationDisposition);
    auto device = m.findLink(name);
    if (!device || (dwCreationDisposition != OPEN_EXISTING && !device->ignoresDisposition())) {
        tLastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // The id is taken before the device sees the open, so a refused open still uses up a number.
    const machine::OpenInfo info{++gOpenIds, dwDesiredAccess, dwShareMode, dwCreationDisposition};
    if (std::uint32_t err = device->openHandle(info)) {
        tLastError = err;
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<machine::FileObject>();
    file->device = device;
    file->openId = info.handleId;
    file->path = name;
    file->access = dwDesiredAccess;
    file->flags = dwFlagsAndAttributes;
    // The handle table changes only under the kernel lock; the device open above ran without it.
    auto lk = kernel(m);
    tLastError = ERROR_SUCCESS;
    return m.addHandle(file);
}

// The handle is removed under the lock first, so no other call can find it; device and file-system
// work follows outside the lock.
BOOL CloseHandle(HANDLE hObject) {
    Machine& m = Machine::current();
    std::shared_ptr<machine::FileObject> file;
    // A file on a volume lets go of the file system when its object goes, which
    // must not happen under the kernel lock (the file system waits on the clock).
    std::shared_ptr<machine::KObject> object;
    bool cancelled = false;
    {
        auto lk = kernel(m);
        object = m.object(hObject);
        file = std::dynamic_pointer_cast<machine::FileObject>(object);
        // Fails when the handle is not in the machine's table.
        if (!m.closeHandle(hObject)) {
            tLastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        // Closing a file cancels the transfer still outstanding on it.
        cancelled = file && abortPending(*file);
    }
    if (file) {
        // The device hears of the cancellation before the close, so it sees the request end before
        // the handle does.
        if (cancelled) file->device->cancelled();
        file->device->closeHandle(file->openId);
    } else if (object) {
        if (DWORD error = win32::closeVolumeFile(*object)) {
            tLastError = error;
            return FALSE;
        }
    }
    return TRUE;
}

// Synchronous only: the OVERLAPPED argument is ignored, and ioctlOn runs outside the lock on the
// caller's buffers. A null buffer is passed with length 0 whatever size was given; the byte count
// is written back even on failure, and last error is set to the device's result, 0 on success.
BOOL DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED) {
    Machine& m = Machine::current();
    std::shared_ptr<machine::FileObject> file;
    {
        auto lk = kernel(m);
        file = lookup<machine::FileObject>(m, hDevice);
    }
    if (!file) {
        tLastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    std::uint32_t n = 0;
    std::uint32_t err =
        file->device->ioctlOn(file->openId, code, {static_cast<const std::uint8_t*>(in), in ? inSize : 0},
                              {static_cast<std::uint8_t*>(out), out ? outSize : 0}, n);
    if (returned) *returned = n;
    tLastError = err;
    return err == 0 ? TRUE : FALSE;
}

BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    return startTransfer(hFile, ov, routine, true, static_cast<std::uint8_t*>(const_cast<void*>(lpBuffer)), n);
}

BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    return startTransfer(hFile, ov, routine, false, static_cast<std::uint8_t*>(lpBuffer), n);
}

// Succeeds with nothing to do when no transfer is outstanding. Otherwise pending is cleared at
// once, so a delayed callback from startTransfer finds it inactive and does nothing, and the
// completion moves into a clock callback that reports ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE hFile) {
    Machine& m = Machine::current();
    std::shared_ptr<machine::FileObject> file;
    {
        auto lk = kernel(m);
        file = lookup<machine::FileObject>(m, hFile);
        if (!file) {
            tLastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        if (!file->pending.active) return TRUE;
        // CancelIo only asks for the cancellation. The driver ends the request as
        // aborted afterwards, and only then is its completion routine queued to
        // the thread that started it, to run in that thread's next alertable
        // wait. A caller that returns at once may meet that routine later, in
        // the wait for its next transfer.
        file->pending.active = false;
        auto done = std::move(file->pending.complete);
        m.clock().scheduleLocked(m.clock().nowLocked(lk) + kCancelCompletionMs, [done = std::move(done)] {
            if (done) done(ERROR_OPERATION_ABORTED, 0);
        });
    }
    // The device is told outside the lock, after the request has been detached from the file.
    file->device->cancelled();
    return TRUE;
}

namespace {

// Opens the named object of kind T, or creates one (set up by `init`) when the
// name is new or absent. A name held by another kind of object is refused.
template <class T, class Init>
HANDLE createNamed(LPCSTR name, Init init) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    // Unnamed objects are never registered, so each unnamed call makes a separate object.
    if (name) {
        auto existing = m.namedObject(name);
        auto same = std::dynamic_pointer_cast<T>(existing);
        if (existing && !same) {
            tLastError = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        // Opening an existing object skips init, so creation arguments such as an initial state or
        // initial owner have no effect; ERROR_ALREADY_EXISTS comes with a valid handle.
        if (same) {
            tLastError = ERROR_ALREADY_EXISTS;
            return m.addHandle(same);
        }
    }
    auto obj = std::make_shared<T>();
    init(*obj);
    if (name) m.setNamedObject(name, obj);
    // Last error is cleared so a caller checking for ERROR_ALREADY_EXISTS after success sees 0 for
    // a fresh object.
    tLastError = ERROR_SUCCESS;
    return m.addHandle(obj);
}

}  // namespace

// bManualReset and bInitialState apply only when the event is created, not when the name already
// exists.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    return createNamed<machine::EventObject>(lpName, [&](machine::EventObject& ev) {
        ev.manualReset = bManualReset != 0;
        ev.state = bInitialState != 0;
    });
}

namespace {

// Only setting wakes waiters; each woken waiter rechecks its own condition. Resetting just changes
// the state.
BOOL setEventState(HANDLE hEvent, bool state) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    auto ev = lookup<machine::EventObject>(m, hEvent);
    if (!ev) {
        tLastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    ev->state = state;
    if (state) m.clock().notifyAll();
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE hEvent) { return setEventState(hEvent, true); }

BOOL ResetEvent(HANDLE hEvent) { return setEventState(hEvent, false); }

// The initial owner is taken only when the calling thread has a clock record, through the same
// consume that a successful wait uses.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    return createNamed<machine::MutexObject>(lpName, [&](machine::MutexObject& mx) {
        if (lpName) mx.name = lpName;
        if (bInitialOwner && Clock::currentThread()) mx.consume(Clock::currentThread());
    });
}

// Release drops recursion by one and only at 0 clears the owner and wakes waiters; e.g. recursion
// 2 becomes 1 and the mutex stays owned.
BOOL ReleaseMutex(HANDLE hMutex) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    auto mx = lookup<machine::MutexObject>(m, hMutex);
    if (!mx) {
        tLastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // A thread that does not own the mutex, or a count already at 0, is refused with
    // kErrorNotOwner.
    if (mx->owner != Clock::currentThreadId() || mx->recursion == 0) {
        tLastError = kErrorNotOwner;
        return FALSE;
    }
    if (--mx->recursion == 0) {
        mx->owner = 0;
        m.clock().notifyAll();
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD ms) { return waitOne(hHandle, ms, false); }

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD ms, BOOL bAlertable) { return waitOne(hHandle, ms, bAlertable != 0); }

// Waits only for the deadline or, when alertable, a queued routine; nothing else makes ready true.
// Returns 0 or WAIT_IO_COMPLETION; a zero time returns at once unless a routine is already queued.
DWORD SleepEx(DWORD ms, BOOL bAlertable) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    Clock::ThreadRecord* self = Clock::currentThread();
    if (bAlertable && runApcs(m, lk)) return WAIT_IO_COMPLETION;
    const std::function<bool()> ready = [&] { return bAlertable && m.clock().hasApc(self); };
    if (ms == 0 && !ready()) return 0;
    m.clock().waitUntil(lk, ready, deadlineAfter(m, lk, ms));
    if (bAlertable && runApcs(m, lk)) return WAIT_IO_COMPLETION;
    return 0;
}

void Sleep(DWORD ms) { SleepEx(ms, FALSE); }

// The clock's milliseconds cut to 32 bits, so the count wraps after 2^32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(Machine::current().clock().now()); }

// Must run before any other critical-section call, since they all use the impl made here;
// DeleteCriticalSection frees it.
void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new CsImpl(); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<CsImpl*>(cs->impl);
    cs->impl = nullptr;
}

// Blocks with no deadline until the section is free or already this thread's, then records the
// owner and counts one more entry; entering twice leaves count 2.
void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    auto* impl = static_cast<CsImpl*>(cs->impl);
    const std::uint64_t self = Clock::currentThreadId();
    const std::function<bool()> ready = [&] { return impl->owner == 0 || impl->owner == self; };
    m.clock().waitUntil(lk, ready, std::nullopt);
    impl->owner = self;
    ++impl->count;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    auto* impl = static_cast<CsImpl*>(cs->impl);
    // A call from a thread that does not own the section, or with count 0, does nothing; the
    // section frees and waiters wake only when count falls to 0.
    if (impl->count > 0 && impl->owner == Clock::currentThreadId() && --impl->count == 0) {
        impl->owner = 0;
        m.clock().notifyAll();
    }
}

// The clock record is made and the handle registered before the thread starts, so the handle can
// be waited on at once. Stack size and creation flags are ignored.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD, LPDWORD id) {
    Machine& m = Machine::current();
    auto obj = std::make_shared<machine::ThreadObject>();
    Clock::ThreadRecord* rec = m.clock().preRegister("thread " + std::to_string(++gThreadsCreated));
    HANDLE h;
    {
        auto lk = kernel(m);
        h = m.addHandle(obj);
    }
    machine::Process* process = machine::currentProcess();  // the new thread belongs to the same process
    m.adoptThread(std::thread([&m, obj, rec, start, param, process] {
        DWORD code;
        {
            // ThreadScope makes rec the clock record of this std::thread for the block, which
            // currentThread and the completion queues look up.
            Clock::ThreadScope scope(m.clock(), rec);
            machine::setCurrentProcess(process);
            code = start(param);
            // The end is recorded under the lock, and notifyAll wakes waiters so they recheck
            // their conditions.
            auto lk = kernel(m);
            rec->ended = true;  // from here on what it owned counts as abandoned
            obj->finished = true;
            obj->exitCode = code;
            m.clock().notifyAll();
        }
    }));
    // The reported id is the handle's value cut to 32 bits.
    if (id) *id = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(h));
    return h;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD code) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    auto t = lookup<machine::ThreadObject>(m, hThread);
    if (!t) return FALSE;
    *code = t->finished ? t->exitCode : 259;  // STILL_ACTIVE
    return TRUE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    // dwOSVersionInfoSize must be at least the size of OSVERSIONINFOA; the numbers come from the
    // machine's emulated OS, and the service-pack string is left empty.
    if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        tLastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    machine::OsVersion v = machine::versionOf(Machine::current().os());
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = v.platformId;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}

// Address, type and protection are ignored: each call that succeeds gets fresh zeroed pages.
// takeAllocation lets the machine refuse an allocation, reported as ERROR_NOT_ENOUGH_MEMORY.
LPVOID VirtualAlloc(LPVOID, SIZE_T size, DWORD, DWORD) {
    if (size == 0 || !Machine::current().takeAllocation()) {
        tLastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // Rounded up to whole 4096-byte pages, since aligned_alloc takes a size that is a multiple of
    // the alignment; e.g. 5000 becomes 8192.
    const SIZE_T rounded = (size + 4095) & ~SIZE_T(4095);
    void* p = std::aligned_alloc(4096, rounded);
    if (!p) {
        tLastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    std::memset(p, 0, rounded);  // committed pages read as zero
    return p;
}

// Size and type are ignored, so every call frees the whole block.
BOOL VirtualFree(LPVOID p, SIZE_T, DWORD) {
    std::free(p);
    return TRUE;
}

// A null string is passed on as empty.
void OutputDebugStringA(LPCSTR s) { Machine::current().debugOutput(s ? s : ""); }

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD e) { tLastError = e; }
