// Processes of the emulated PC. A program is code registered under its
// executable name ("HvUsbMscFormat"); CreateProcessA starts one on a thread of
// its own, registered with the machine's clock, handing it its command line.
// Each thread knows the process it belongs to: a process's main thread and
// every thread it starts (CreateThread, the framework's worker threads)
// belong to it, so per-process state (the application object, its
// resources) is found from any of them.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace machine {

class Machine;
struct ThreadObject;

// The process-wide data of the libraries a process uses (ProcessLocal, in
// platform/win32/process_local.h): one instance per library variable, made on
// first use and released with the process.
struct Process;
class ProcessData {
public:
    // The store of `p`, or the one store shared by threads of no process.
    static ProcessData& of(Process* p);
    void* instance(const void* key, std::shared_ptr<void> (*make)());

private:
    std::mutex lock_;
    std::map<const void*, std::shared_ptr<void>> instances_;
};

struct Process {
    std::uint32_t id = 0;
    std::string name;         // the registered executable name
    std::string commandLine;  // the arguments after the program's name
    // Per-process data of the layers above (the dialog framework keeps the
    // application object and the program's resources here).
    void* app = nullptr;
    const void* resources = nullptr;
    std::shared_ptr<ThreadObject> done;  // signalled when the program has returned
    ProcessData data;
};

// A program's entry point: runs the program on the calling thread, which is
// the process's main thread, and returns its exit code.
using ProgramEntry = std::function<std::uint32_t(Process& self)>;

struct ProgramInfo {
    std::string name;
    ProgramEntry entry;
    const void* resources = nullptr;  // handed to each process of the program
};

// The programs this build knows, by executable name (compared without case
// and without a trailing ".exe"). Registering a name again replaces it.
void registerProgram(ProgramInfo program);
const ProgramInfo* findProgram(const std::string& name);
std::vector<std::string> programNames();  // sorted

// The process the calling thread belongs to, or null (a test's own thread).
Process* currentProcess();
// Makes the calling thread belong to `p` (threads that processes start).
void setCurrentProcess(Process* p);

// The processes of one machine (a machine part).
class Processes {
public:
    explicit Processes(Machine& m) : machine_(m) {}
    static Processes& of(Machine& m);

    // Starts a registered program; null when the name is unknown. The
    // process's handle is a waitable object signalled when it ends.
    std::shared_ptr<Process> start(const std::string& name, const std::string& commandLine);
    std::vector<std::shared_ptr<Process>> all();

private:
    Machine& machine_;
    std::mutex lock_;
    std::vector<std::shared_ptr<Process>> processes_;
    std::uint32_t nextId_ = 0x100;
};

// The executable name of a command line's first word: without quotes,
// folder and ".exe" ("\"C:\\x\\HvUsbMscFormat.exe\" E:" gives "HvUsbMscFormat"),
// and the rest after the separating blanks.
void splitCommandLine(const std::string& commandLine, std::string* program, std::string* arguments);

}  // namespace machine
