// zq71 pc LAB ...: the lab's PC using the player as a disk: a USB mass-storage
// disk (msc labs) or the hvscsi miniport's disk over the USB driver (zu3diz labs).
#pragma once
#include <memory>
#include <string>

#include "platform/storage/disk.h"
#include "tools/zq71/commands.h"

namespace sim {
class MassStorage;
}
namespace storage {
class UsbStor;
}

namespace zq71 {

class DriverLink;

// One run of the lab's PC (see cmd_pc.cpp): started on construction, shut
// down by shutdown() or on destruction.
class PcSession {
public:
    // `readOnly`: a look at the PC and the player that changes nothing in the lab
    // (diagnose): a failed arrival is kept for arrivalProblem() instead of printed,
    // and shutdown() saves neither the registry, the flash nor the log.
    PcSession(const std::string& lab, const Common& c, bool readOnly = false);
    ~PcSession();
    PcSession(const PcSession&) = delete;
    PcSession& operator=(const PcSession&) = delete;

    machine::Machine& machine() { return session_.machine(); }
    const std::string& link() const { return state_.link; }
    bool plugged() const { return state_.plugged; }
    char letter() const { return letter_; }

    // The cable: plug() makes the player arrive (a failure says why it is no
    // disk); unplug() takes it away and remembers that it is out.
    void plug();
    void unplug();
    // The player leaves the bus now, without a word to anyone (a pulled cable).
    void pullCable();
    // A person's hand on the player while the PC runs (a "player" step of a
    // run): "unplug", "plug", "plug-recovery" (plugged in with PLAY held: it
    // starts in recovery mode, no disk), "battery low", "battery ok". Throws
    // Failure saying why it cannot.
    void hand(const std::string& action);
    void shutdown();
    // Why the player left plugged in did not come up as a disk; empty when it did.
    const std::string& arrivalProblem() const { return arrivalProblem_; }
    // Brings an unplugged player up as a disk without recording it as plugged in;
    // returns why it does not come up (empty when it does).
    std::string probe();
    // Throws "the player is not plugged in: zq71 pc LAB plug" when it is not.
    void requirePlugged() const;
    // The lab as the user named it, for the commands a hint gives.
    std::string labName() const;

    static storage::TargetAddress address();

private:
    bool viaDriver() const { return state_.link == "zu3diz"; }
    // Brings the player up as a disk; returns why not (or throws with `strict`).
    std::string arrive(bool strict);
    void appendLog();

    Session session_;
    PcState state_;
    bool trace_ = false;
    std::shared_ptr<sim::MassStorage> msc_;
    std::shared_ptr<storage::UsbStor> usb_;
    std::unique_ptr<DriverLink> driver_;  // zu3diz labs: the USB driver and hvscsi
    char letter_ = 0;
    bool shutDown_ = false;
    bool readOnly_ = false;
    bool unpluggedByHand_ = false;
    std::string arrivalProblem_;
};

// The entries of the kernel's system event log (ScsiPort errors) of this run,
// as JSON objects of kind "event" (cmd_pc_log.cpp: kernel headers stay apart
// from the Win32 ones).
std::vector<nlohmann::json> systemEventLog();

int cmdPcPlug(const std::string& lab, const Common& c);
int cmdPcUnplug(const std::string& lab, const Common& c);
int cmdPcDrives(const std::string& lab, const Common& c);
int cmdPcLs(const std::string& lab, const std::string& path, const Common& c);
// `unplugAfter`: pull the cable once this many bytes were copied (0: never).
int cmdPcPut(const std::string& lab, const std::string& src, const std::string& dst, std::uint64_t unplugAfter,
             const Common& c);
int cmdPcGet(const std::string& lab, const std::string& src, const std::string& dst, const Common& c);
// With `recursive`, a folder with anything in it is deleted after the question of
// confirm.h (skipped by `yes`).
int cmdPcRm(const std::string& lab, const std::string& path, bool recursive, bool yes, const Common& c);
int cmdPcMkdir(const std::string& lab, const std::string& path, bool parents, const Common& c);
int cmdPcLabel(const std::string& lab, const std::string& drive, const std::string& text, const Common& c);
int cmdPcDf(const std::string& lab, const std::string& drive, const Common& c);
int cmdPcLog(const std::string& lab, const Common& c);
// locate and release (cmd_pc_locate.cpp): `way` empty for the programs' choice;
// `user`: without administrator rights. release returns 3 when the volume is in use.
int cmdPcLocate(const std::string& lab, const std::string& way, bool user, const Common& c);
int cmdPcRelease(const std::string& lab, const std::string& drive, bool user, const Common& c);
// The context menu Explorer builds for a drive (cmd_pc_menu.cpp); `flags`:
// normal, explore, verbsonly or defaultonly.
int cmdPcMenu(const std::string& lab, const std::string& drive, const std::string& flags, const Common& c);

}  // namespace zq71
