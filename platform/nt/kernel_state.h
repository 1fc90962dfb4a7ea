// Inside the kernel: the state shared by ntoskrnl.cpp and scsiport.cpp.
// Not for drivers, tests or tools.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/kernel.h"
#include "platform/nt/pool_tag.h"

namespace nt {

struct PortAdapter;  // scsiport.cpp

struct Kernel::State : std::enable_shared_from_this<Kernel::State> {
    explicit State(machine::Machine& machine) : m(machine) {}
    machine::Machine& m;

    // Guarded by the clock's kernel lock.
    std::deque<PKDPC> dpcQueue;
    std::set<PKDPC> queuedDpcs;
    std::map<PKTIMER, std::uint64_t> activeTimers;  // set timers and the token of their expiry
    std::uint64_t nextTimerToken = 0;
    bool stopping = false;

    std::thread dpcThread;

    // Pool, under its own lock (allocations happen at any IRQL).
    mutable std::mutex poolLock;
    std::map<std::uintptr_t, PoolBlock> pool;
    int poolLeft = -1;

    // Driver and device objects, file objects, handles.
    mutable std::mutex objLock;
    std::vector<std::unique_ptr<DRIVER_OBJECT>> drivers;
    std::map<PDRIVER_OBJECT, std::u16string> driverNames;
    std::map<std::string, PDEVICE_OBJECT> deviceNames;  // upper-cased
    std::map<PFILE_OBJECT, int> fileObjects;            // references
    struct ZwObject;
    std::map<HANDLE, std::shared_ptr<ZwObject>> handles;
    std::uintptr_t nextHandle = 0x80000004;

    KSPIN_LOCK cancelLock = 0;

    mutable std::mutex logLock;
    std::vector<EventLogEntry> eventLog;

    // ScsiPort.
    mutable std::mutex portLock;
    std::vector<std::shared_ptr<PortAdapter>> adapters;
    std::vector<ScsiUnit> units;

    PVOID allocate(POOL_TYPE type, std::size_t bytes, ULONG tag, const std::source_location& site);
    void free(PVOID p, const char* caller);
    bool inNonPagedPool(const void* p, std::size_t bytes) const;
    void insertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2);  // under the kernel lock
    void logEvent(EventLogEntry e);
};

// Stops the machine: the reason goes to the debugger output and stderr.
[[noreturn]] void bugCheck(const std::string& code, const std::string& detail);
// Bug check unless the calling thread runs at PASSIVE_LEVEL (APC_LEVEL
// allowed where `apcOk`).
void requirePassive(const char* call, bool apcOk = false);
Kernel::State& kernelState();

// IRQL of the calling thread.
KIRQL currentIrql();
void setIrql(KIRQL irql);

std::string narrow(const UNICODE_STRING* s);  // UTF-16 to UTF-8
std::u16string widen(const std::string& s);   // 8-bit text to UTF-16, byte by byte
std::string siteText(const std::source_location& site);

constexpr ULONG kIrpTag = poolTag("Irp ");
constexpr ULONG kMdlTag = poolTag("Mdl ");

}  // namespace nt
