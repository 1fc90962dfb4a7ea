// The NT kernel of the emulated PC, as tests and the front end see it: one
// Kernel per machine, created after the machine and destroyed before it.
// It runs DPCs and timer expiries on its own kernel thread, registered with
// the machine's clock, so waits, clock jumps and deadlock detection cover
// kernel work like any other thread's. It owns the device namespace
// ("\Device\..."), the pool with its leak check, the system event log and
// the SCSI adapters that ScsiPort found.
//
// A driver is loaded with loadDriver(): its entry runs at PASSIVE_LEVEL with
// the registry path of its service key,
// "\Registry\Machine\System\CurrentControlSet\Services\<service>".
//
// ScsiPort reads two values of "<service key>\Parameters\Device":
//   "DriverParameter"  REG_SZ     the argument string handed to HwFindAdapter
//                                 (none when the value is missing);
//   "NumberOfTargets"  REG_DWORD  targets per bus the port scans and offers
//                                 the miniport (1..8; 8 when missing).
//
// Faults in kernel-mode code (a wait at DISPATCH_LEVEL, freeing a pool block
// twice, completing an IRP or SRB twice, ...) stop the machine with a bug
// check: the reason goes to the debugger output and standard error, and the
// process aborts, as the real system would stop.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/nt/miniport.h"
#include "platform/nt/ntddk.h"
#include "platform/storage/scsi_target.h"

namespace nt {

struct PoolBlock {
    const void* address = nullptr;
    std::size_t bytes = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    std::string site;  // "file:line (function)" of the allocating call
};

struct EventLogEntry {
    machine::Millis time = 0;
    std::string source;  // the driver's service name
    int adapter = 0;     // ScsiPort adapter number of the driver
    UCHAR pathId = 0, targetId = 0, lun = 0;
    ULONG errorCode = 0;  // SP_... code
    ULONG uniqueId = 0;
    std::string text;  // one readable line
};

// One logical unit that a ScsiPort adapter answered the bus scan for.
struct ScsiUnit {
    std::string service;  // driver of the adapter
    int adapter = 0;
    UCHAR pathId = 0, targetId = 0, lun = 0;
    std::vector<std::uint8_t> inquiry;  // the scan's INQUIRY data (36 bytes)
    std::shared_ptr<storage::ScsiTarget> target;
};

// What happened to a request sent with Kernel::sendSrb.
struct PortStats {
    std::uint32_t busResets = 0;  // resets the port made after a request time-out
    std::uint32_t requestTimeouts = 0;
    std::uint32_t resetsDetected = 0;  // ResetDetected notifications of the miniport
};

std::string formatTag(ULONG tag);  // four characters, non-printing ones as '.'

class Kernel {
public:
    explicit Kernel(machine::Machine& m);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    static Kernel& current();
    static Kernel* currentOrNull();
    machine::Machine& machine();

    // Creates the driver object and runs its entry. The driver object lives
    // as long as the kernel.
    NTSTATUS loadDriver(const std::string& service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driverObject = nullptr);
    // Calls the driver's unload routine, when it has one, and returns the
    // leak report at that point.
    std::string unloadDriver(PDRIVER_OBJECT driverObject);

    // Pool blocks (IRPs and MDLs included) and file objects not released.
    std::vector<PoolBlock> outstandingPool() const;
    // One line per block not freed, naming tag, size and allocating site;
    // "" when everything was released.
    std::string leakReport() const;
    // The next pool allocations fail after `successes` more (negative: never).
    void failPoolAllocationsAfter(int successes);

    std::vector<EventLogEntry> eventLog() const;
    void clearEventLog();

    // Every unit found by ScsiPort, in the order found.
    std::vector<ScsiUnit> scsiUnits() const;
    int scsiAdapterCount() const;
    PortStats portStats(int adapter) const;
    // Hands a request to a ScsiPort adapter and waits (on the machine's
    // clock) until it completes; the SRB then holds the final status. Sense
    // data lands in the SRB's own sense buffer. PASSIVE_LEVEL only.
    // False when there is no such adapter.
    bool sendSrb(int adapter, SCSI_REQUEST_BLOCK& srb);

    struct State;
    State& state() { return *state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace nt
