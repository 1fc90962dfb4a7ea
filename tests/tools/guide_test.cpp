// zq71 as a person new to it meets it: what `device LAB diagnose` advises and
// whether following the advice brings the player back, the question before
// erasing on a terminal, the tool's messages and conventions.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/fattools.h"

namespace {

const std::vector<std::string> kEnv = {"ZQ71_CLOCK=emulated"};

fat::ToolResult zq71(std::vector<std::string> args) { return fat::runTool(ZQ71_PATH, std::move(args), kEnv); }

// A line of advice as a person pastes it into a shell, with `zq71` standing for this build.
fat::ToolResult shell(const std::string& line) {
    std::string cmd = line;
    if (cmd.rfind("zq71 ", 0) == 0) cmd = std::string(ZQ71_PATH) + cmd.substr(4);
    return fat::runTool("/bin/sh", {"-c", cmd}, kEnv);
}

nlohmann::json diagnosis(const std::string& lab) {
    auto r = zq71({"device", lab, "diagnose", "--json"});
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.output;
    EXPECT_EQ(r.status, j.value("ready", false) ? 0 : 1) << r.output;
    return j;
}

// Every file of a lab with its bytes: equal snapshots, an untouched lab.
std::map<std::string, std::string> snapshot(const std::string& lab) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(lab)) {
        if (!e.is_regular_file() || e.path().filename() == ".lock") continue;
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

struct Tty {
    int status = -1;
    std::string seen;
};

// Runs zq71 on a pseudo-terminal, answering `answer` when `question` shows.
Tty onTerminal(std::vector<std::string> args, const std::string& question = {}, const std::string& answer = {}) {
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        setenv("ZQ71_CLOCK", "emulated", 1);
        std::vector<char*> argv = {const_cast<char*>(ZQ71_PATH)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(ZQ71_PATH, argv.data());
        _exit(127);
    }
    Tty t;
    if (child < 0) return t;
    bool answered = question.empty();
    for (;;) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        t.seen.append(buf, std::size_t(n));
        if (!answered && t.seen.find(question) != std::string::npos) {
            answered = true;
            const std::string line = answer + "\n";
            if (write(master, line.data(), line.size()) != ssize_t(line.size())) break;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return t;
}

class Guide : public ::testing::Test {
public:
    std::string lab(const std::string& name = "lab") { return dir_.file(name); }
    void init(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"lab", "init", lab(name), "--size-index", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = zq71(args);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void run(std::vector<std::string> args, int status = 0) {
        auto r = zq71(args);
        ASSERT_EQ(r.status, status) << args[0] << " " << args[2] << ": " << r.output;
    }
    fat::ScopedTempDir dir_;
};

// Each broken player: what diagnose says first, and that pasting its advice,
// diagnosing again and pasting the next advice ends with a ready player.
TEST_F(Guide, DiagnoseAdvisesAndTheAdviceRestoresThePlayer) {
    struct Case {
        const char* name;
        const char* link;
        std::function<void(Guide&, const std::string&)> breakIt;
        const char* problem;  // words of the first diagnosis
        const char* fix;      // its first command, after "zq71 "
    };
    const Case cases[] = {
        {"fresh", "zu3diz", [](Guide&, const std::string&) {}, "no usable firmware", "device LAB full-update"},
        {"fresh-msc", "msc", [](Guide&, const std::string&) {}, "no usable firmware", "device LAB full-update"},
        {"power-cut", "msc",
         [](Guide& g, const std::string& l) {
             g.run({"device", l, "full-update"});
             g.run({"player", l, "fault", "--power-cut-during", "1500"});
             g.run({"device", l, "full-update"}, 1);
         },
         "lost its power", "player LAB set --power-on"},
        {"recovery", "zu3diz",
         [](Guide& g, const std::string& l) {
             g.run({"device", l, "full-update"});
             g.run({"player", l, "set", "--mode", "recovery"});
         },
         "recovery mode", "player LAB set --mode normal"},
        {"no-volume", "zu3diz",
         [](Guide& g, const std::string& l) {
             g.run({"device", l, "full-format"});
         },
         "no FAT volume", "device LAB quick-format"},
        {"battery", "zu3diz",
         [](Guide& g, const std::string& l) {
             g.run({"player", l, "set", "--battery", "low"});
             g.run({"device", l, "full-update"}, 1);
         },
         "battery is too low", "player LAB set --battery ok"},
        {"unplugged", "msc",
         [](Guide& g, const std::string& l) {
             g.run({"device", l, "full-update"});
             g.run({"pc", l, "ls", "E:\\"}, 1);
         },
         "not plugged in", "pc LAB plug"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        init(c.name, {"--link", c.link});
        const std::string l = lab(c.name);
        c.breakIt(*this, l);
        auto j = diagnosis(l);
        ASSERT_FALSE(j.value("ready", true)) << j.dump();
        EXPECT_NE(j["problem"].get<std::string>().find(c.problem), std::string::npos) << j.dump();
        std::string fix = std::string("zq71 ") + c.fix;
        fix.replace(fix.find("LAB"), 3, l);
        EXPECT_EQ(j["fix"][0], fix) << j.dump();
        int rounds = 0;
        for (; rounds < 5 && !j.value("ready", false); ++rounds) {
            for (const auto& step : j["fix"]) {
                auto r = shell(step.get<std::string>());
                ASSERT_EQ(r.status, 0) << step << ": " << r.output;
            }
            j = diagnosis(l);
        }
        EXPECT_TRUE(j.value("ready", false)) << "after " << rounds << " rounds: " << j.dump();
        EXPECT_NE(j["advice"].get<std::string>().find("ready"), std::string::npos) << j.dump();
        // Ready means what it says: the music can be copied.
        auto put = zq71({"pc", l, "mkdir", "E:\\Music"});
        EXPECT_EQ(put.status, 0) << put.output;
    }
}

// A failed command that leaves the player needing a hand ends with the advice,
// naming the lab as the user typed it; diagnose itself changes nothing.
TEST_F(Guide, FailuresEndWithAdviceNamingTheLab) {
    init("my lab");
    const std::string l = lab("my lab");
    auto r = zq71({"device", l, "versions"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("zq71: next: the player holds no usable firmware"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("zq71 device '" + l + "' full-update"), std::string::npos) << r.output;
    run({"device", l, "full-update"});
    r = zq71({"pc", l, "put", "/etc/hostname", "E:\\x.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("zq71: next: the player is not plugged in: zq71 pc '" + l + "' plug"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("LAB"), std::string::npos) << r.output;
    r = zq71({"pc", l, "plug"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = zq71({"pc", l, "ls", "E:\\nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.find("next:"), std::string::npos) << "a ready player needs no advice: " << r.output;

    run({"player", l, "set", "--battery", "low"});
    const auto before = snapshot(l);
    auto d = zq71({"device", l, "diagnose"});
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.output.find("battery"), std::string::npos) << d.output;
    EXPECT_TRUE(snapshot(l) == before) << "diagnose changed the lab";
}

// The updater that needs no drive letter asks for recovery mode; the user unplugs
// the player and plugs it in again with PLAY held, while the program waits, and
// the update runs to its end.
TEST_F(Guide, ThePlayerPluggedInWithPlayHeldDuringARunIsUpdated) {
    init("hand", {"--link", "msc"});
    const std::string l = lab("hand");
    run({"device", l, "full-update"});
    run({"pc", l, "plug"});
    run({"run", l, "HvUsbMscUpgrade", "--do",
         "wait 1027 Please place your MP3 device into recovery mode to continue.; player unplug; "
         "player plug-recovery; wait Start is enabled; click Start; answer OK; wait phase Complete; "
         "wait Start is enabled"});
    auto v = zq71({"device", l, "versions"});
    ASSERT_EQ(v.status, 0) << v.output;
    EXPECT_EQ(v.output.find("differs"), std::string::npos) << v.output;
}

// On a terminal the erasing commands ask, naming what is lost; "n" changes
// nothing, --yes skips the question; without a terminal they proceed.
TEST_F(Guide, ErasingAsksOnATerminal) {
    init("lab", {"--link", "msc"});
    const std::string l = lab();
    const auto fresh = snapshot(l);
    Tty t = onTerminal({"device", l, "full-update"}, "[y/N]", "n");
    EXPECT_EQ(t.status, 1) << t.seen;
    EXPECT_NE(t.seen.find("music included, is lost"), std::string::npos) << t.seen;
    EXPECT_NE(t.seen.find("nothing was changed"), std::string::npos) << t.seen;
    EXPECT_TRUE(snapshot(l) == fresh) << "declined, yet the lab changed";

    t = onTerminal({"device", l, "full-update", "--yes"});
    EXPECT_EQ(t.status, 0) << t.seen;
    EXPECT_EQ(t.seen.find("[y/N]"), std::string::npos) << t.seen;
    EXPECT_NE(t.seen.find("done (PROGRAM_MEDIA_OK)"), std::string::npos) << t.seen;

    run({"pc", l, "plug"});
    run({"pc", l, "mkdir", "-p", "E:\\Music\\Album"});
    t = onTerminal({"pc", l, "rm", "-r", "E:\\Music"}, "[y/N]", "no");
    EXPECT_EQ(t.status, 1) << t.seen;
    EXPECT_NE(t.seen.find("deletes 'E:\\Music' with the 0 file(s) and 1 folder(s) in it"), std::string::npos) << t.seen;
    run({"pc", l, "ls", "E:\\Music\\Album"});
    t = onTerminal({"pc", l, "rm", "-r", "E:\\Music"}, "[y/N]", "y");
    EXPECT_EQ(t.status, 0) << t.seen;
    run({"pc", l, "ls", "E:\\Music"}, 1);

    t = onTerminal({"device", l, "quick-format"}, "[y/N]", "");
    EXPECT_EQ(t.status, 1) << "Enter alone is no: " << t.seen;
    EXPECT_EQ(t.seen.find("next:"), std::string::npos) << "declining needs no advice: " << t.seen;
    // No terminal: no question. The player, last a USB disk, must be switched back first, as the error says.
    auto r = zq71({"device", l, "quick-format"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("zq71 player " + l + " set --mode normal"), std::string::npos) << r.output;
    run({"player", l, "set", "--mode", "normal"});
    run({"device", l, "quick-format"});
}

TEST_F(Guide, MessagesNameTheWayOn) {
    init("lab");
    const std::string l = lab();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"--version"}, 0, "zq71 1."},
        {{"devise"}, 2, "unknown command 'devise'; did you mean 'device'?"},
        {{"device", l, "inf"}, 2, "unknown command 'inf' after 'zq71 device LAB'; did you mean 'info'?"},
        {{"device", l}, 2, "'zq71 device LAB' needs a command: info, diagnose,"},
        {{"frobnicate"}, 2, "the commands are: lab, device, player, pc, run"},
        {{"device", l, "versions", "--help"}, 0, "Usage: zq71 device LAB versions"},
        {{"run", l, "HvUsbMscFormat"}, 2, "give its steps with --do"},
        {{"--help"}, 0, "Exit status: 0 done; 1 failed"},
    };
    for (const Case& c : cases) {
        auto r = zq71(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args[0] << ": " << r.output;
        EXPECT_EQ(r.output.find(ZQ71_PATH), std::string::npos) << "the program's path: " << r.output;
    }
    // Phases are numbered in the order they run.
    auto r = zq71({"device", l, "full-update"});
    ASSERT_EQ(r.status, 0) << r.output;
    int expected = 1;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("phase ", 0) == 0 && line.ends_with("...")) {
            EXPECT_EQ(std::atoi(line.c_str() + 6), expected++) << r.output;
        }
    }
    EXPECT_GT(expected, 4) << r.output;
}

// The README's recipes (its "```sh recipe" blocks), each pasted into a shell in
// an empty folder with zq71 on the PATH, work as written.
TEST(Readme, RecipesWorkAsWritten) {
    std::ifstream in(ZQ71_README);
    const std::string readme((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(readme.empty()) << ZQ71_README;
    fat::ScopedTempDir dir;
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(ZQ71_PATH, bin / "zq71");
    const std::vector<std::string> env = {"ZQ71_CLOCK=emulated",
                                          "PATH=" + bin.string() + ":" + std::string(std::getenv("PATH"))};
    const std::string open = "```sh recipe\n";
    int recipes = 0;
    for (std::size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at + 1)) {
        const std::size_t begin = at + open.size();
        const std::size_t end = readme.find("```", begin);
        ASSERT_NE(end, std::string::npos);
        const std::string recipe = readme.substr(begin, end - begin);
        const std::filesystem::path folder = dir.path() / ("recipe" + std::to_string(++recipes));
        std::filesystem::create_directories(folder);
        auto r =
            fat::runTool("/bin/bash", {"-e", "-o", "pipefail", "-c", "cd '" + folder.string() + "'\n" + recipe}, env);
        EXPECT_EQ(r.status, 0) << "recipe " << recipes << ":\n" << recipe << "\n" << r.output;
    }
    EXPECT_GE(recipes, 4) << "one recipe at least for each of the four jobs";
}

}  // namespace
