// The emulated PC: operating system personality, registry, object namespace,
// handles, virtual clock, debugger output and the user. One Machine per test
// or per command-line run; the Win32 stand-ins act on the current machine.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/machine/clock.h"
#include "platform/machine/device.h"
#include "platform/machine/objects.h"
#include "platform/machine/registry.h"
#include "platform/machine/user.h"

namespace machine {

enum class Os { Win95, Win98, WinMe, Win2000, WinXP };

struct OsVersion {
    std::uint32_t major, minor, build, platformId;  // platformId: 1 = 9x family, 2 = NT family
};
OsVersion versionOf(Os os);
const char* osName(Os os);
bool parseOs(const std::string& text, Os* os);  // "95", "98", "me", "2000", "xp"

class Machine {
public:
    explicit Machine(Clock::Mode mode = Clock::Mode::Virtual, Os os = Os::WinXP);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the Win32 stand-ins act on: the most recently created one
    // that is still alive, whatever order machines go in.
    static Machine& current();
    static Machine* currentOrNull();

    Clock& clock() { return clock_; }
    Registry& registry() { return registry_; }

    Os os() const { return os_.load(); }
    void setOs(Os os) { os_.store(os); }

    // Object namespace: user-mode device links by name ("\\.\ZQ71r0"),
    // compared without regard to case.
    void addLink(const std::string& name, std::shared_ptr<Device> device);
    void removeLink(const std::string& name);
    std::shared_ptr<Device> findLink(const std::string& name);
    std::vector<std::string> links();
    // Every name CreateFileA was asked to open, in order.
    std::vector<std::string> openAttempts();
    void noteOpenAttempt(const std::string& name);

    // Handles. Called with the kernel lock held.
    void* addHandle(std::shared_ptr<KObject> object);
    std::shared_ptr<KObject> object(void* handle);
    bool closeHandle(void* handle);
    std::size_t openHandleCount();  // takes the kernel lock itself
    // Named kernel objects (mutexes, events), under the kernel lock.
    std::shared_ptr<KObject> namedObject(const std::string& name);
    void setNamedObject(const std::string& name, std::shared_ptr<KObject> object);

    // Drive C: the host folder holding its files (a lab's drive_c/); empty
    // when the machine has no drive C.
    void setDriveC(std::string hostFolder);
    std::string driveC();

    // Debugger output: every OutputDebugStringA line, kept and optionally echoed.
    void debugOutput(const std::string& text);
    std::vector<std::string> debugLines();
    void clearDebugLines();
    void setTraceSink(std::function<void(const std::string&)> sink);

    User& user();
    void setUser(std::shared_ptr<User> user);

    // Threads started through CreateThread; joined when the machine goes.
    void adoptThread(std::thread thread);

    // The user's rights: a non-administrator cannot open volumes for raw access.
    bool administrator() const { return administrator_.load(); }
    void setAdministrator(bool yes) { administrator_.store(yes); }

    // Every SHChangeNotify call, in order.
    struct ShellChange {
        std::int32_t eventId = 0;
        std::uint32_t flags = 0;
        std::string item1, item2;  // paths, when the items were given as paths
    };
    void recordShellChange(ShellChange change);
    std::vector<ShellChange> shellChanges();

    // Parts of the PC that higher layers add (the storage stack, loadable
    // modules): one of each type per machine, made with the machine as its
    // argument on first use and dropped before the rest of the machine.
    template <class T>
    T& part() {
        std::lock_guard g(partsLock_);
        auto& slot = parts_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>(*this);
        return *static_cast<T*>(slot.get());
    }

    // Page memory: a test can make the next allocations fail.
    void failAllocationsAfter(int successes) { allocationsLeft_.store(successes); }
    bool takeAllocation();

private:
    Clock clock_;
    std::optional<Clock::ThreadScope> mainThread_;
    Registry registry_;
    std::atomic<Os> os_;
    std::mutex userLock_;
    std::shared_ptr<User> user_;

    std::mutex nsLock_;
    std::map<std::string, std::shared_ptr<Device>> links_;  // upper-cased names
    std::vector<std::string> openAttempts_;
    std::string driveC_;

    std::map<std::uintptr_t, std::shared_ptr<KObject>> handles_;
    std::uintptr_t nextHandle_ = 0x100;
    std::map<std::string, std::weak_ptr<KObject>> named_;

    std::mutex debugLock_;
    std::vector<std::string> debugLines_;
    std::function<void(const std::string&)> traceSink_;

    std::mutex threadsLock_;
    std::vector<std::thread> threads_;
    std::atomic<int> allocationsLeft_{-1};
    std::atomic<bool> administrator_{true};
    std::mutex shellLock_;
    std::vector<ShellChange> shellChanges_;

    std::recursive_mutex partsLock_;                          // a part may use other parts while it is made
    std::map<std::type_index, std::shared_ptr<void>> parts_;  // last member: goes first
};

}  // namespace machine
