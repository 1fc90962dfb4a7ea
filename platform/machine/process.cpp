/*
 * Keeps a host-wide table of programs keyed by lower-case name without ".exe", and a per-machine
 * Processes part that runs a program's entry on a thread of its own. start looks the program up,
 * gives the process an id under the part's lock, registers a clock record from the calling thread,
 * and hands the std::thread to the machine, which joins it on teardown. A thread-local pointer
 * tells code which Process it runs in; ProcessData::of falls back to one host-wide instance for
 * threads outside any process.
 */
#include "platform/machine/process.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include "platform/machine/machine.h"

namespace machine {

namespace {

std::string programKey(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "Setup.EXE" becomes "setup"; a bare ".exe" (size 4) stays as it is.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

std::mutex& tableLock() {
    static std::mutex m;
    return m;
}
// Programs live as long as the host process: registration happens from static
// initialisers of the programs' own files.
std::map<std::string, ProgramInfo>& table() {
    static std::map<std::string, ProgramInfo> t;
    return t;
}

thread_local Process* tProcess = nullptr;

}  // namespace

void registerProgram(ProgramInfo program) {
    std::lock_guard g(tableLock());
    const std::string key = programKey(program.name);
    // Names that differ only in case or in a trailing ".exe" share one key, so the later
    // registration replaces the earlier.
    table()[key] = std::move(program);
}

const ProgramInfo* findProgram(const std::string& name) {
    std::lock_guard g(tableLock());
    auto it = table().find(programKey(name));
    // The pointer refers into a std::map node, which stays in place while other programs are
    // added.
    return it == table().end() ? nullptr : &it->second;
}

std::vector<std::string> programNames() {
    std::lock_guard g(tableLock());
    std::vector<std::string> out;
    // Returns the display names as registered, not the keys, sorted.
    for (auto& [k, v] : table()) out.push_back(v.name);
    std::sort(out.begin(), out.end());
    return out;
}

ProcessData& ProcessData::of(Process* p) {
    if (p) return p->data;
    // Threads of no process: kept for the host process's whole life, as a
    // library's static data would be.
    static ProcessData* const host = new ProcessData();
    return *host;
}

void* ProcessData::instance(const void* key, std::shared_ptr<void> (*make)()) {
    std::lock_guard g(lock_);
    auto& slot = instances_[key];
    // make runs only for the first request with a given key; later calls return that same object
    // whatever make they pass.
    if (!slot) slot = make();
    return slot.get();
}

Process* currentProcess() { return tProcess; }
void setCurrentProcess(Process* p) { tProcess = p; }

Processes& Processes::of(Machine& m) { return m.part<Processes>(); }

std::shared_ptr<Process> Processes::start(const std::string& name, const std::string& commandLine) {
    const ProgramInfo* program = findProgram(name);
    if (!program) return nullptr;
    auto p = std::make_shared<Process>();
    p->name = program->name;
    p->commandLine = commandLine;
    p->resources = program->resources;
    p->done = std::make_shared<ThreadObject>();
    {
        std::lock_guard g(lock_);
        p->id = nextId_;
        nextId_ += 4;
        processes_.push_back(p);
    }
    ProgramEntry entry = program->entry;
    Machine& m = machine_;
    // Registering on the creating thread closes the gap before the new thread starts: in virtual
    // mode the clock cannot find every thread blocked and move time in between.
    Clock::ThreadRecord* rec = m.clock().preRegister(p->name + " (process " + std::to_string(p->id) + ")");
    // p is captured by shared_ptr, so the Process outlives its thread; m is captured by reference,
    // which holds because the machine's destructor joins this thread.
    m.adoptThread(std::thread([&m, p, rec, entry] {
        Clock::ThreadScope scope(m.clock(), rec);
        setCurrentProcess(p.get());
        const std::uint32_t code = entry(*p);
        setCurrentProcess(nullptr);
        // Completion is published under the kernel lock and followed by notifyAll, so a thread
        // waiting on p->done wakes and sees finished and exitCode together.
        std::unique_lock lk(m.clock().kernelLock());
        rec->ended = true;
        p->done->finished = true;
        p->done->exitCode = code;
        m.clock().notifyAll();
    }));
    return p;
}

std::vector<std::shared_ptr<Process>> Processes::all() {
    std::lock_guard g(lock_);
    return processes_;
}

// `  "C:\Tools\Setup.EXE"  /q` gives program "Setup" and arguments "/q"; `c:/x/run.exe a b` gives
// "run" and "a b". Only spaces are skipped, an unclosed quote takes the rest of the line, and the
// ".exe" test ignores case while the name keeps its own.
void splitCommandLine(const std::string& commandLine, std::string* program, std::string* arguments) {
    std::size_t i = 0;
    while (i < commandLine.size() && commandLine[i] == ' ') ++i;
    std::string first;
    if (i < commandLine.size() && commandLine[i] == '"') {
        const std::size_t close = commandLine.find('"', i + 1);
        first = commandLine.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
        i = close == std::string::npos ? commandLine.size() : close + 1;
    } else {
        const std::size_t end = commandLine.find(' ', i);
        first = commandLine.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? commandLine.size() : end;
    }
    while (i < commandLine.size() && commandLine[i] == ' ') ++i;
    const std::size_t slash = first.find_last_of("\\/");
    if (slash != std::string::npos) first = first.substr(slash + 1);
    if (first.size() > 4) {
        std::string tail = first.substr(first.size() - 4);
        for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail == ".exe") first.resize(first.size() - 4);
    }
    if (program) *program = first;
    if (arguments) *arguments = commandLine.substr(i);
}

}  // namespace machine
