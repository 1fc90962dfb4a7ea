// zq71 wine: a program of the Windows build (dist/windows/x64) under Wine,
// against the lab's player. The test-fixture driver ZQ71Bridge.sys, loaded by
// Wine's service manager, gives the program the USB driver's links and carries
// its requests to the player here (platform/winebridge/).
//
// A session: lock the prefix, boot it if it is new (one retry), end any Wine
// session left in it, hold a new one open (`wineserver -p`: Wine would stop
// the driver's winedevice.exe when the last program ends), set the Windows
// version the lab's PC runs, start the bridge on a free port, install and
// start the driver, run the program under a time limit, and end the session
// with `wineserver -k`. Every process started here is ended by its id.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/script.h"
#include "platform/winebridge/bridge_server.h"
#include "tools/zq71/cmd_wine.h"
#include "tools/zq71/cmd_wine_steps.h"
#include "tools/zq71/commands.h"
#include "tools/zq71/lab.h"

// The parent's environment: Child merges it into every child's, and cmdWine passes it to the step
// helper.
extern char** environ;

namespace zq71 {

// Filled by the options of addWineCommand and read once by cmdWine.
struct WineCommand {
    std::string lab;
    std::vector<std::string> program;  // the program's name, then its arguments
    std::string doText, scriptFile, screenshot, transcript;
    std::string prefix, dist;
    // Without steps, the program's run limit; with steps, the wait limit of the plan.
    unsigned timeLimitSeconds = 600;
    // Written into the driver's parameters; the option check keeps it within 100 to 600000 ms.
    unsigned replyTimeoutMs = 5000;
};

namespace {

// Fixed absolute paths. cmdWine fails early when either file is missing.
constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineserver = "/usr/lib/wine/wineserver64";
constexpr const char* kServiceName = "ZQ71Bridge";
constexpr const char* kDriverFile = "ZQ71Bridge.sys";
// Boot limit for wineboot --init on a new prefix; tool limit for each other wine call; ready limit
// for the bridge driver to come up, which the failure message gives as 30 s.
constexpr unsigned kBootLimitSeconds = 180;
constexpr unsigned kToolLimitSeconds = 60;
constexpr auto kReadyLimit = std::chrono::seconds(30);

using Env = std::map<std::string, std::string>;

// A child process, ended by its id when the object goes.
class Child {
public:
    // The environment is built as a map, the current environment first and then env, so a key in
    // env replaces the inherited value and each variable appears once. argv is copied because
    // posix_spawn takes non-const char pointers, and the copies live until the spawn returns.
    Child(const std::vector<std::string>& argv, const Env& env, const std::string& outputFile = "") {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) all[k] = v;
        std::vector<std::string> envText;
        for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> copy = argv;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // With an output file, stdout opens it, created or truncated, and stderr is duplicated
        // onto it. Without one the child inherits both.
        if (!outputFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group, so that what it starts is ended with it.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // args[0] is used as a path with no PATH search, so argv[0] must be a full path; every
        // caller in this file gives one.
        const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
        if (rc != 0) {
            pid_ = -1;
            throw Failure("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, or nullopt when it has not ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        // After the child has been reaped, later calls return the kept status without waiting.
        if (pid_ < 0) return status_;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            // It polls every 20 ms with WNOHANG, so it can give up at the limit; a limit of 0
            // checks once. A child killed by a signal reports 128 plus the signal, so SIGKILL
            // gives 137.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void end() {
        // The whole process group is killed through the negative id, then the process itself, then
        // it is reaped. pid_ of -1 makes a second call and the destructor do nothing. No status is
        // kept for a child ended this way.
        if (pid_ < 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a tool to its end within `limitSeconds`; its exit status, -1 when cut.
int runTool(const std::vector<std::string>& argv, const Env& env, unsigned limitSeconds,
            const std::string& outputFile = "/dev/null") {
    // When the limit passes, the Child's destructor kills the unfinished tool. By default its
    // output goes to /dev/null.
    Child child(argv, env, outputFile);
    const auto status = child.wait(std::chrono::seconds(limitSeconds));
    return status ? *status : -1;
}

fs::path findDist(const std::string& given) {
    // --dist comes first, then ZQ71_WINDOWS_DIST, then a search upwards from the executable's
    // folder. The result is the dist/windows folder itself, not its x64 subfolder, and a given
    // path is not checked here.
    if (!given.empty()) return fs::path(given);
    if (const char* env = std::getenv("ZQ71_WINDOWS_DIST")) return fs::path(env);
    // zq71 runs from a build tree inside the source tree: look upwards for dist/windows.
    std::error_code ec;
    // If the link cannot be read the path is empty, the loop is skipped and the search fails.
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
        if (fs::is_directory(dir / "dist" / "windows" / "x64")) return dir / "dist" / "windows";
    throw Failure("the Windows build is not found (dist/windows/x64): run 'make windows', or give --dist");
}

fs::path defaultPrefix() {
    if (const char* env = std::getenv("ZQ71_WINEPREFIX")) return env;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // With XDG_CACHE_HOME unset and HOME=/h this gives /h/.cache/zq71/wine-x64. With neither set
    // it gives /tmp/.cache/zq71/wine-x64.
    const fs::path base = cache ? fs::path(cache) : fs::path(home ? home : "/tmp") / ".cache";
    return base / "zq71" / "wine-x64";
}

// Wine's name of the Windows the lab's PC runs.
const char* wineVersionOf(machine::Os os) {
    switch (os) {
        case machine::Os::Win95: return "win95";
        case machine::Os::Win98: return "win98";
        case machine::Os::WinMe: return "winme";
        case machine::Os::Win2000: return "win2k";
        case machine::Os::WinXP: return "winxp64";
    }
    // WinXP, and any value outside the switch, map to Wine's 64-bit XP name.
    return "winxp64";
}

// One Wine session in a prefix: held open while the object lives, then ended.
class WineSession {
public:
    // Steps in order: take the lock, end any session left running, boot a prefix that lacks
    // system.reg up to twice, restrict the prefix to its owner, then hold a server open with -p.
    // The lock file sits beside the prefix, not inside it, so boot's remove_all leaves it in
    // place.
    WineSession(const fs::path& prefix, const Env& display) : prefix_(prefix) {
        env_ = display;
        env_["WINEPREFIX"] = prefix.string();
        env_["WINEARCH"] = "win64";
        // Wine's own trace channels stay quiet unless ZQ71_WINEDEBUG names some.
        const char* debug = std::getenv("ZQ71_WINEDEBUG");
        env_["WINEDEBUG"] = debug ? debug : "-all";
        env_["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
        fs::create_directories(prefix.parent_path());
        lockFd_ = ::open((prefix.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // LOCK_NB makes a second zq71 wine on the same prefix fail at once instead of waiting. The
        // lock holds until the destructor closes the descriptor.
        if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
            throw Failure("the Wine prefix '" + prefix.string() + "' is in use by another zq71 wine");
        // The status is ignored: there may be no server left to end.
        runTool({kWineserver, "-k"}, env_, 30);
        // The second boot runs only when the first one fails.
        if (!fs::exists(prefix / "system.reg") && !boot() && !boot())
            throw Failure("the Wine prefix '" + prefix.string() + "' did not boot (twice); see " +
                          (prefix.string() + ".boot.log"));
        // The prefix holds the session's token while it runs: its owner's alone.
        fs::permissions(prefix, fs::perms::owner_all, fs::perm_options::replace);
        if (runTool({kWineserver, "-p"}, env_, 30) != 0) throw Failure("wineserver did not start");
        // Tells the destructor to end the held session with -k.
        started_ = true;
    }
    ~WineSession() {
        if (started_) runTool({kWineserver, "-k"}, env_, 30);
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    const Env& env() const { return env_; }
    fs::path driveC() const { return prefix_ / "drive_c"; }

    // Runs the Wine loader with args under the session's environment and returns the status, or -1
    // when the limit cut it.
    int wine(const std::vector<std::string>& args, unsigned limit = kToolLimitSeconds,
             const std::string& output = "/dev/null") {
        std::vector<std::string> argv{kWine};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv, env_, limit, output);
    }

private:
    bool boot() {
        std::error_code ec;
        // Each attempt starts from an empty prefix. wineboot's output goes to the prefix's
        // .boot.log, and -w waits for the server to finish.
        fs::remove_all(prefix_, ec);
        const int rc = wine({"wineboot", "--init"}, kBootLimitSeconds, prefix_.string() + ".boot.log");
        const int waited = runTool({kWineserver, "-w"}, env_, 60);
        // Success needs all three checks. On failure the server is ended so that a retry starts
        // without it.
        if (rc == 0 && waited == 0 && fs::exists(prefix_ / "system.reg")) return true;
        runTool({kWineserver, "-k"}, env_, 30);
        return false;
    }

    fs::path prefix_;
    Env env_;
    int lockFd_ = -1;
    bool started_ = false;
};

// A virtual screen for the programs when no display is set.
class Screen {
public:
    Screen() {
        // A non-empty DISPLAY is used as it is, and no Xvfb starts.
        if (const char* d = std::getenv("DISPLAY"); d && *d) {
            display_ = d;
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) throw Failure("no pipe for Xvfb");
        // Xvfb inherits the pipe's write end and writes its display number there, ended by a
        // newline.
        const std::string fd = std::to_string(fds[1]);
        try {
            xvfb_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0",
                                                                     "1024x768x24", "-nolisten", "tcp"},
                                            Env{});
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        std::string number;
        char ch;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        ::close(fds[0]);
        // An empty number means end of file came before any digit.
        if (number.empty()) throw Failure("Xvfb did not start (is the xvfb package installed? make windows-deps)");
        display_ = ":" + number;
    }
    const std::string& display() const { return display_; }

private:
    std::string display_;
    // Owns the Xvfb process, which the Child kills when the Screen goes.
    std::unique_ptr<Child> xvfb_;
};

// A secret of this run: every connection to the bridge shows it first.
std::string sessionToken() {
    std::random_device random;
    std::string token;
    static const char hex[] = "0123456789abcdef";
    // 32 hex digits, each from the low four bits of one random_device value, 128 bits in all.
    for (int i = 0; i < 32; ++i) token += hex[random() & 15];
    return token;
}

// The driver's parameters as a REGEDIT4 file that only its owner can read.
void writeBridgeParameters(const fs::path& file, std::uint16_t port, unsigned replyTimeoutMs,
                           const std::string& token) {
    char text[512];
    // Port and time-out are written as eight-digit hex dwords, so port 40000 becomes
    // dword:00009c40. Lines end in CRLF, as the REGEDIT4 format uses.
    std::snprintf(text, sizeof text,
                  "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\%s\\Parameters]\r\n"
                  "\"Port\"=dword:%08x\r\n\"ReplyTimeoutMs\"=dword:%08x\r\n\"Token\"=\"%s\"\r\n\r\n",
                  kServiceName, static_cast<unsigned>(port), replyTimeoutMs, token.c_str());
    std::error_code ec;
    // The old file is removed and the new one created with O_EXCL and mode 0600, so the file is
    // newly made and owner-only from its first byte.
    fs::remove(file, ec);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure("cannot write " + file.string() + ": " + std::strerror(errno));
    const std::size_t length = std::strlen(text);
    // A short write counts as a failure.
    const bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    if (!ok) throw Failure("cannot write " + file.string());
}

// The suite as the lab's PC has it: the keys under HKLM\SOFTWARE\Varneth (the
// Params key and the file sets) and the install folder's firmware files (the
// programs and libraries come from the Windows build). Returns the REGEDIT4
// text of the keys.
std::string mirrorSuite(Session& session, const fs::path& driveC) {
    // A missing registry.reg reads as empty text, and the result is then only the header and the
    // closing blank line.
    std::ifstream in(session.root() / "registry.reg", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out = "REGEDIT4\r\n\r\n";
    const std::string wanted = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth";
    bool copying = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Copying switches only at a section header, so the value lines under a wanted section
        // follow it. Trailing CRs are trimmed, and every copied line is given CRLF.
        if (!line.empty() && line[0] == '[') copying = line.rfind(wanted, 0) == 0;
        if (copying) out += line + "\r\n";
    }
    const fs::path install = session.hostPath(kInstallFolder);
    if (fs::is_directory(install)) {
        const fs::path target = driveC / "Program Files" / "Varneth" / "ZQ-71";
        fs::create_directories(target);
        for (const auto& entry : fs::directory_iterator(install)) {
            const std::string ext = entry.path().extension().string();
            // The .exe and .dll files are skipped because those come from the Windows build. Every
            // other regular file is copied, overwriting any earlier copy.
            if (!entry.is_regular_file() || ext == ".exe" || ext == ".dll") continue;
            fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing);
        }
    }
    return out + "\r\n";
}

fs::path findProgram(const fs::path& dist, const std::string& name) {
    fs::path p(name);
    // A name containing '/', or one that exists as a path, is taken as a file and must be a
    // regular file.
    if (name.find('/') != std::string::npos || fs::exists(p)) {
        if (!fs::is_regular_file(p)) throw Failure("program '" + name + "' not found");
        return fs::absolute(p);
    }
    // Otherwise ".exe" is added unless the name already ends in .exe or .EXE: "Tool" is looked up
    // as dist/x64/Tool.exe.
    if (p.extension() != ".exe" && p.extension() != ".EXE") p += ".exe";
    const fs::path inDist = dist / "x64" / p;
    if (!fs::is_regular_file(inDist))
        throw Failure("program '" + name + "' is not in " + (dist / "x64").string() + " (make windows builds it)");
    return inDist;
}

int cmdWine(const WineCommand& w, const Common& c) {
    // Every argument and file check here comes before the lab session, the screen and the Wine
    // session are set up.
    if (!w.doText.empty() && !w.scriptFile.empty()) throw Failure("give the steps with --do or --script, not both");
    std::optional<ui::Script> script;
    if (!w.doText.empty()) script = ui::parseScript(w.doText, "--do");
    if (!w.scriptFile.empty()) {
        std::ifstream in(w.scriptFile, std::ios::binary);
        if (!in) throw Failure("cannot read the script '" + w.scriptFile + "'");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The length is checked after the whole file has been read.
        if (text.size() > ui::kMaxScriptBytes) throw Failure("the script '" + w.scriptFile + "' is too long");
        script = ui::parseScript(text, w.scriptFile);
    }
    // A transcript records steps, so it needs --do or --script.
    if (!script && !w.transcript.empty()) throw Failure("--transcript records steps: give --do or --script");
    if (!fs::exists(kWine) || !fs::exists(kWineserver))
        throw Failure("Wine is not installed (" + std::string(kWine) + "): run 'make windows-deps'");
    const fs::path dist = findDist(w.dist);
    const fs::path driver = dist / "test-fixtures" / "x64" / kDriverFile;
    if (!fs::is_regular_file(driver))
        throw Failure("the bridge driver " + driver.string() + " is missing: run 'make windows'");
    const fs::path program = findProgram(dist, w.program.at(0));
    const fs::path helper = dist / "test-fixtures" / "x64" / "zq71_steps.exe";
    if (script && !fs::is_regular_file(helper))
        throw Failure("the step helper " + helper.string() + " is missing: run 'make windows'");

    Session session(labPath(w.lab), c.trace, machine::Clock::Mode::Real);
    // Saves the player however cmdWine ends, on a throw too. A failed save is printed instead of
    // thrown, since the destructor may run during unwinding. It is declared after session, so it
    // runs before the session goes.
    struct SaveAtEnd {
        Session& s;
        ~SaveAtEnd() {
            try {
                s.savePlayer();
            } catch (const Failure& e) {
                std::fprintf(stderr, "zq71: %s\n", e.what());
            }
        }
    } save{session};
    const machine::Os os = session.machine().os();

    // The Screen is made before the WineSession, whose environment carries its display. On
    // leaving, the Wine session ends with -k before Xvfb is killed.
    Screen screen;
    WineSession wine(w.prefix.empty() ? defaultPrefix() : fs::path(w.prefix), Env{{"DISPLAY", screen.display()}});

    // The player's USB function, apart from the emulated PC's links: the driver under Wine holds them.
    const std::string token = sessionToken();
    winebridge::BridgeServer bridge(
        session.playerShared(), session.usbShared(), os, token,
        [](const std::string& line) { std::fprintf(stderr, "zq71 wine: %s\n", line.c_str()); });
    bridge.setTrace(c.trace);
    // The port returned here goes into the driver's parameters and the program's environment.
    const std::uint16_t port = bridge.start(0);

    // The Windows version, the driver's service and its port, then the driver.
    const fs::path drivers = wine.driveC() / "windows" / "system32" / "drivers";
    fs::create_directories(drivers);
    fs::copy_file(driver, drivers / kDriverFile, fs::copy_options::overwrite_existing);
    const fs::path folder = wine.driveC() / "zq71";
    fs::create_directories(folder);
    const fs::path regFile = folder / "bridge.reg";
    // bridge.reg is written before the setup steps import it, and removeRegFile deletes it once
    // cmdWine returns.
    writeBridgeParameters(regFile, port, w.replyTimeoutMs, token);
    const fs::path suiteFile = folder / "suite.reg";
    {
        const std::string suite = mirrorSuite(session, wine.driveC());
        std::ofstream(suiteFile, std::ios::binary | std::ios::trunc) << suite;
    }
    struct RemoveFile {
        fs::path file;
        ~RemoveFile() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } removeRegFile{regFile};
    struct Step {
        std::vector<std::string> args;
        bool mustSucceed;
    };
    // The steps run in order. The parameters and the suite keys are imported before 'sc start', so
    // they are in the registry when the driver starts.
    const std::vector<Step> setup = {
        {{"reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", wineVersionOf(os), "/f"}, true},
        {{"sc", "create", kServiceName, "type=", "kernel", "start=", "demand",
          "binpath=", std::string("C:\\windows\\system32\\drivers\\") + kDriverFile},
         false},  // already there in a prefix used before
        // The port, the time-out and the token from a file only its owner reads (not on a command line).
        {{"regedit", "/S", "C:\\zq71\\bridge.reg"}, true},
        {{"regedit", "/S", "C:\\zq71\\suite.reg"}, true},
        {{"sc", "start", kServiceName}, true},
    };
    for (const Step& step : setup) {
        const int rc = wine.wine(step.args);
        // A required step that fails throws, naming the step and its status, with the bridge's
        // last error appended when it has one.
        if (step.mustSucceed && rc != 0) {
            std::string text;
            for (const auto& a : step.args) text += " " + a;
            throw Failure("under Wine,'" + text.substr(1) + "' failed (status " + std::to_string(rc) + ")" +
                          (bridge.lastError().empty() ? "" : ": " + bridge.lastError()));
        }
    }
    // 'sc start' returning is not enough: waitReady bounds the wait for the bridge itself to
    // report ready.
    if (!bridge.waitReady(kReadyLimit))
        throw Failure("the bridge driver did not come up within 30 s" +
                      (bridge.lastError().empty() ? std::string() : ": " + bridge.lastError()));

    // The program runs from a folder of its own on drive C, with the DLLs of the build beside it.
    for (const auto& entry : fs::directory_iterator(dist / "x64"))
        if (entry.path().extension() == ".dll")
            fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
    // The program is copied after the DLLs, overwriting any older copy.
    fs::copy_file(program, folder / program.filename(), fs::copy_options::overwrite_existing);

    // The program's environment is Wine's session environment plus the bridge's port, the OS name
    // and the token.
    Env env = wine.env();
    env["ZQ71_BRIDGE_PORT"] = std::to_string(port);
    env["ZQ71_BRIDGE_OS"] = machine::osName(os);
    env["ZQ71_BRIDGE_TOKEN"] = token;
    // Returns "" when no screenshot was asked for or it was taken, and a message otherwise. It
    // grabs the root window of the screen's display with ImageMagick's import.
    auto screenshot = [&]() -> std::string {
        if (w.screenshot.empty()) return "";
        if (runTool({"/usr/bin/import", "-display", screen.display(), "-window", "root", w.screenshot}, Env{}, 60) != 0)
            return "the screenshot " + w.screenshot + " could not be taken (imagemagick's import)";
        return "";
    };
    if (script) {
        fs::copy_file(helper, folder / helper.filename(), fs::copy_options::overwrite_existing);
        // The transcript is truncated before the steps run, so no content from an earlier run
        // remains.
        if (!w.transcript.empty()) std::ofstream(w.transcript, std::ios::trunc);
        WineStepsPlan plan;
        plan.commandLine = "C:\\zq71\\" + program.filename().string();
        // Arguments containing a space are quoted: My File becomes "My File" on the command line.
        for (std::size_t i = 1; i < w.program.size(); ++i)
            plan.commandLine +=
                " " + (w.program[i].find(' ') != std::string::npos ? "\"" + w.program[i] + "\"" : w.program[i]);
        plan.steps = script->steps;
        plan.scriptNames = scriptNamesOf(program.filename().string());
        plan.waitLimit = std::chrono::seconds(w.timeLimitSeconds);
        plan.transcript = w.transcript;
        plan.atEnd = screenshot;
        // Only plug and unplug reach the bridge; any other player action returns an error text. An
        // empty string means done.
        plan.player = [&bridge](const std::string& action) -> std::string {
            if (action != "unplug" && action != "plug") return "'player " + action + "' is not available under Wine";
            auto [ok, text] = bridge.command(action);
            return ok ? "" : text;
        };
        // The helper's environment is every inherited variable that env does not override,
        // followed by env's own entries.
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.contains(entry.substr(0, entry.find('=')))) envText.push_back(entry);
        }
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        WineStepsOutcome outcome;
        {
            // WineHands is destroyed at the end of this block, before bridge.stop().
            WineHands hands({kWine, "C:\\zq71\\zq71_steps.exe"}, envText);
            outcome = runWineSteps(hands, plan);
        }
        bridge.stop();
        if (!outcome.ok) {
            std::fprintf(stderr, "zq71: %s\n", outcome.error.c_str());
            // With steps: 3 for a message box that no step answered, 1 for any other failure, as
            // the footer says.
            return outcome.unansweredBox ? 3 : 1;
        }
        return 0;
    }

    // Without steps the arguments go to Wine as separate argv entries, so no quoting is needed.
    std::vector<std::string> argv{kWine, "C:\\zq71\\" + program.filename().string()};
    argv.insert(argv.end(), w.program.begin() + 1, w.program.end());
    Child run(argv, env);
    const auto status = run.wait(std::chrono::seconds(w.timeLimitSeconds));
    // The screenshot is taken after the program ends or the limit passes, and before a program
    // still running is killed.
    if (const std::string problem = screenshot(); !problem.empty())
        std::fprintf(stderr, "zq71 wine: %s\n", problem.c_str());
    if (!status) {
        // Kills the program's process group before the failure is thrown.
        run.end();
        throw Failure(program.filename().string() + " did not end within " + std::to_string(w.timeLimitSeconds) +
                      " s under Wine; ended");
    }
    bridge.stop();
    // The program's own exit status, or 128 plus the signal if a signal ended it.
    return *status;
}

}  // namespace

void addWineCommand(CLI::App& app, Common& common, int& result) {
    auto* cmd = app.add_subcommand(
        "wine",
        "run a program of the Windows build (dist/windows/x64) under Wine against the lab's player, through the "
        "bridge driver");
    // Shared with the callback, so the parsed options outlive this function. The callback stores
    // cmdWine's status in result.
    auto w = std::make_shared<WineCommand>();
    cmd->add_option("LAB", w->lab, "the lab folder")->required();
    cmd->add_option("PROGRAM", w->program, "the program (a name in dist/windows/x64, or a path) and its arguments")
        ->required();
    cmd->add_option("--do", w->doText, "steps separated by ';', as for 'zq71 run'");
    cmd->add_option("--script", w->scriptFile, "a file of steps, one per line");
    cmd->add_option("--screenshot", w->screenshot,
                    "save the screen to this file (PNG) when the steps end, or when the program ends");
    cmd->add_option("--transcript", w->transcript, "write what the windows showed to this file");
    cmd->add_option("--prefix", w->prefix,
                    "the Wine prefix to use (booted when new); default $ZQ71_WINEPREFIX or ~/.cache/zq71/wine-x64");
    cmd->add_option("--dist", w->dist, "the Windows build's dist/windows folder; default: found from zq71's place");
    cmd->add_option("--time-limit", w->timeLimitSeconds, "end the program after this many seconds")
        ->check(CLI::Range(1u, 86400u))
        ->capture_default_str();
    cmd->add_option("--reply-timeout", w->replyTimeoutMs,
                    "how long the driver waits for an answer to a control call before failing it, ms")
        ->check(CLI::Range(100u, 600000u))
        ->capture_default_str();
    cmd->footer(
        "Steps as for 'zq71 run' (click, select, type, check, uncheck, answer, close, sleep, wait ..., player "
        "unplug|plug), carried out with Win32 messages on the program's windows. Give the program's own "
        "options after '--': zq71 wine LAB -- PROGRAM --option. Exit status: the program's without steps; with "
        "steps 0 done, 1 failed, 3 a message box no step answered.");
    cmd->callback([w, &common, &result] { result = cmdWine(*w, common); });
}

}  // namespace zq71
