// The file-level campaign: the user's commands on the player's drive (zq71 pc put,
// put over an existing file, rm -r, mkdir -p, label) on both links (the USB
// mass-storage player, and hvscsi over the USB driver), and the formatter's Media
// Format on the mass-storage player, and the updaters (HvMp3Upgrade through hvscsi,
// HvUsbMscUpgrade on the mass-storage player in recovery mode), with the power cut
// at spread points of each command (a clean cut between two flash operations, and a
// torn one during an operation: its page half programmed, its block half erased),
// and with program and erase failures on the flash.
// After each point the player is powered again and plugged in again, and:
//   - every file the command was not about reads back through the PC unchanged;
//   - fsck.fat -n accepts the volume the flash holds (lost clusters allowed: a cut
//     between taking clusters and pointing an entry at them leaves them lost);
//   - the file or folder the command was about is absent, wholly old or wholly new;
//   - the command's status was honest: a command that reported success did it all.
// A full update does not keep the user's files: after a cut the firmware may be gone
// too, so the user runs the update again, which must succeed and leave a volume
// fsck.fat accepts; an update that reported success left the whole firmware.
// The player is a small flash (size index 3) so that a command is a few thousand
// flash operations. The commands run as a user runs them (the zq71 binary); the
// faults are set in the flash's sidecar, as `zq71 player fault` sets them.
//
// `make test` runs a sample of the points of each command (two clean cuts, one torn
// cut); ZQ71_CAMPAIGN=all (the `make campaign` target) runs ZQ71_CAMPAIGN_POINTS
// points spread over each command (default 48), each as a clean and as a torn cut,
// and prints the table: operation, link, points, invariant held,
// failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "labtools/logical_map.h"
#include "labtools/volume_export.h"
#include "sim/player.h"
#include "tests/support/fattools.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSampledPoints = 2;    // power-cut points per command and link in `make test`
constexpr std::size_t kCampaignPoints = 48;  // ... in `make campaign`, unless ZQ71_CAMPAIGN_POINTS says
// The temporary copy of a put that a cut or a failure left ("~zq1.tmp", or "~1" in
// a folder with a long path); the command said so when it failed.
bool IsTemporaryCopy(const std::string& path) {
    static const std::regex temporary(R"(^(~zq[0-9]+\.tmp|~[0-9]+)$)", std::regex::icase);
    return std::regex_match(path, temporary);
}

bool EveryPoint() {
    const char* all = std::getenv("ZQ71_CAMPAIGN");
    return all && std::string(all) == "all";
}

std::size_t PointsPerCommand() {
    if (!EveryPoint()) return kSampledPoints;
    const char* n = std::getenv("ZQ71_CAMPAIGN_POINTS");
    return n ? std::size_t(std::strtoul(n, nullptr, 10)) : kCampaignPoints;
}

fat::ToolResult zq71(std::vector<std::string> args) {
    return fat::runTool(ZQ71_PATH, std::move(args), {"ZQ71_CLOCK=emulated"});
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// Every regular file under `root` by relative path ('/' separated), with its bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = slurp(e.path());
    return out;
}

// The sidecar's "key = value" line for `key` replaced.
void setSidecar(const fs::path& lab, const std::string& key, const std::string& value) {
    const fs::path meta = lab / "player" / "flash.nand.meta";
    std::string text = slurp(meta);
    const std::regex line("(^|\n)" + key + " *= *[^\n]*");
    ASSERT_TRUE(std::regex_search(text, line)) << key << " not in " << meta;
    text = std::regex_replace(text, line, "$1" + key + " = " + value, std::regex_constants::format_first_only);
    spit(meta, text);
}

std::uint64_t sidecarNumber(const fs::path& lab, const std::string& key) {
    std::smatch m;
    const std::string text = slurp(lab / "player" / "flash.nand.meta");
    if (!std::regex_search(text, m, std::regex("(^|\n)" + key + " *= *([0-9]+)"))) return 0;
    return std::stoull(m[2]);
}

// The sidecar without its "key = value" line, when it has one.
void dropSidecar(const fs::path& lab, const std::string& key) {
    const fs::path meta = lab / "player" / "flash.nand.meta";
    spit(meta, std::regex_replace(slurp(meta), std::regex("(^|\n)" + key + " *= *[^\n]*"), ""));
}

std::uint64_t flashOperations(const fs::path& lab) {
    return sidecarNumber(lab, "reads") + sidecarNumber(lab, "programs") + sidecarNumber(lab, "erases");
}

// What fsck.fat -n may say about a volume after a cut and still accept it: lost
// clusters (also as FAT copies that differ only by them), an over-long chain of put's temporary copy (the blank
// boot-sector label every volume of the system has is accepted by checkVolume itself), and, when the command changed
// the label, the two copies of the label differing (the root folder and the boot sector are two writes to two flash
// blocks).
struct FsckJudgement {
    bool accepted = false;
    std::string complaints;
};
FsckJudgement JudgeVolume(const fs::path& lab, const fs::path& image, bool labelInFlight) {
    FsckJudgement j;
    std::string error;
    auto player = sim::Player::load((lab / "player" / "flash.nand").string(), &error);
    if (!player) {
        j.complaints = "the flash cannot be loaded: " + error;
        return j;
    }
    labtools::ChipPages pages(player->nand());
    labtools::ExportReport report;
    if (!labtools::exportVolume(pages, image.string(), {}, &report, &error)) {
        j.complaints = "no volume to export: " + error;
        return j;
    }
    const fat::FsckVerdict v = fat::checkVolume(image.string());
    static const std::regex lost(R"(^Reclaimed \d+ unused clusters? \(\d+ bytes\)\.$)");
    static const std::regex labels(
        R"(^(Volume label '.*' stored in root directory and label '.*' stored in boot sector and different\.|There is no label in boot sector, but there is volume label '.*' stored in root directory|Label in boot sector is '.*', but there is no volume label in root directory\.?)$)");
    static const std::regex action(R"(^  Auto-(copying|removing) .*label.*$)");
    // The temporary copy of a put in flight may hold more clusters than its size says.
    static const std::regex overLong(
        R"(^(/~zq[0-9]+\.tmp|  File size is \d+ bytes, cluster chain length is \d+ bytes\.|  Truncating file to \d+ bytes\.)$)",
        std::regex::icase);
    for (const std::string& c : v.complaints) {
        if (std::regex_match(c, lost) || std::regex_match(c, overLong) || c == "(exit status 1)") continue;
        // The cut fell between the two FAT copies: fsck.fat takes the first (newer) one.
        if (c == "FATs differ but appear to be intact." || c == "  Using first FAT.") continue;
        if (labelInFlight && (std::regex_match(c, labels) || std::regex_match(c, action))) continue;
        j.complaints += c + "\n";
    }
    j.accepted = j.complaints.empty();
    if (!j.accepted) j.complaints += v.output;
    return j;
}

// One command of the campaign and what it may leave.
struct Command {
    std::string name;
    std::function<std::vector<std::string>(const std::string& lab)> args;
    // The files (relative paths) it is about: any other file must read back unchanged.
    std::function<bool(const std::string& path)> concerns;
    // Given the files read back and whether the command reported success: empty when
    // the state is one the command may leave, else what is wrong.
    std::function<std::string(const std::map<std::string, std::string>& files, const fs::path& got, bool success)>
        check;
    bool label = false;
    // A format: it is asked to drop every file, so only its status is held to
    // account (one that reported success left an empty volume fsck.fat accepts).
    bool format = false;
    std::set<std::string> links = {"msc", "zu3diz"};
    // An update: it drops the user's files, and a cut may take the firmware with it.
    // `again` is how the user runs it again afterwards; `prepare` runs before the
    // command (and before the fault is set), as the user readies the player.
    bool update = false;
    std::vector<std::vector<std::string>> prepare = {};
    std::vector<std::vector<std::string>> again = {};
    // The same, for a player whose firmware the cut left unreadable: the program
    // says so in a message box at its start, which the user acknowledges first.
    std::vector<std::vector<std::string>> againAcknowledged = {};
};

class FileCampaign : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        if (!fat::toolsAvailable()) return;
        work_ = new fat::ScopedTempDir();
        const fs::path src = work_->path() / "src";
        spit(src / "keep" / "Long Name Track 01.mp3", randomBytes(40000, 1));
        spit(src / "keep" / "SHORT.TXT", randomBytes(900, 2));
        spit(src / "keep" / "Another long named file.bin", randomBytes(70000, 3));
        spit(src / "old.bin", randomBytes(30000, 4));
        spit(src / "gone" / "First Gone File.mp3", randomBytes(20000, 5));
        spit(src / "gone" / "GONE2.TXT", randomBytes(500, 6));
        spit(src / "gone" / "Inner Folder" / "Inner long file name.dat", randomBytes(12000, 7));
        spit(work_->path() / "new.bin", randomBytes(150000, 8));  // three writes of a put
        spit(work_->path() / "old2.bin", randomBytes(45000, 9));
        base_ = treeOf(src);
    }
    static void TearDownTestSuite() {
        delete work_;
        work_ = nullptr;
    }
    void SetUp() override {
        if (!fat::toolsAvailable()) GTEST_SKIP() << "fsck.fat and mtools are needed";
        // The lab every point of this link starts from: a full update, the player
        // plugged in, and the user's files on it.
        const std::string link = GetParam();
        const fs::path src = work_->path() / "src";
        const std::string lab = (work_->path() / ("base-" + link)).string();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"lab", "init", lab, "--size-index", "3", "--reserved-kb", "512", "--link", link},
              {"device", lab, "full-update"},
              {"pc", lab, "plug"},
              {"pc", lab, "put", (src / "keep").string(), "E:\\keep"},
              {"pc", lab, "put", (src / "old.bin").string(), "E:\\old.bin"},
              {"pc", lab, "put", (src / "gone").string(), "E:\\gone"}}) {
            const auto r = zq71(args);
            ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.output;
        }
    }

    static std::vector<Command> Commands() {
        const fs::path w = work_->path();
        const std::string fresh = slurp(w / "new.bin"), replacement = slurp(w / "old2.bin");
        const auto state = [](const std::map<std::string, std::string>& files, const std::string& path) {
            auto it = files.find(path);
            return it == files.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
        };
        std::vector<Command> c;
        c.push_back({"put",
                     [w](const std::string& lab) {
                         return std::vector<std::string>{"pc", lab, "put", (w / "new.bin").string(), "E:\\new.bin"};
                     },
                     [](const std::string& p) { return p == "new.bin"; },
                     [=](const auto& files, const fs::path&, bool ok) -> std::string {
                         const auto now = state(files, "new.bin");
                         if (now && *now != fresh) return "new.bin is neither absent nor the whole new file";
                         if (ok && !now) return "put reported success but new.bin is absent";
                         return {};
                     }});
        c.push_back({"put-over",
                     [w](const std::string& lab) {
                         return std::vector<std::string>{"pc", lab, "put", (w / "old2.bin").string(), "E:\\old.bin"};
                     },
                     [](const std::string& p) { return p == "old.bin"; },
                     [=](const auto& files, const fs::path&, bool ok) -> std::string {
                         const auto now = state(files, "old.bin");
                         if (now && *now != replacement && *now != base_.at("old.bin"))
                             return "old.bin is neither the old nor the new file";
                         if (ok && now != replacement) return "put reported success but old.bin is not the new file";
                         return {};
                     }});
        c.push_back({"rm -r",
                     [](const std::string& lab) {
                         return std::vector<std::string>{"pc", lab, "rm", "-r", "E:\\gone"};
                     },
                     [](const std::string& p) { return p.starts_with("gone/"); },
                     [=](const auto& files, const fs::path& got, bool ok) -> std::string {
                         for (const auto& [path, bytes] : files)
                             if (path.starts_with("gone/") && (!base_.count(path) || base_.at(path) != bytes))
                                 return path + " is neither absent nor as it was";
                         if (ok && fs::exists(got / "gone")) return "rm reported success but gone remains";
                         return {};
                     }});
        c.push_back({"mkdir -p",
                     [](const std::string& lab) {
                         return std::vector<std::string>{"pc", lab, "mkdir", "-p", "E:\\deep\\er\\est"};
                     },
                     [](const std::string&) { return false; },
                     [](const auto&, const fs::path& got, bool ok) -> std::string {
                         if (ok && !fs::is_directory(got / "deep" / "er" / "est"))
                             return "mkdir reported success but the folder is missing";
                         return {};
                     }});
        c.push_back({"label",
                     [](const std::string& lab) {
                         return std::vector<std::string>{"pc", lab, "label", "E:", "NEWLABEL"};
                     },
                     [](const std::string&) { return false; },
                     [](const auto&, const fs::path&, bool) -> std::string { return {}; }, true});
        c.push_back({"format",
                     [](const std::string& lab) {
                         return std::vector<std::string>{
                             "run", lab,    "HvUsbMscFormat",
                             "E:",  "--do", "click Start; wait phase Complete; wait 1014 at 100; click Close"};
                     },
                     [](const std::string&) { return true; },
                     [](const auto& files, const fs::path&, bool ok) -> std::string {
                         if (ok && !files.empty()) return "the format reported success but files remain";
                         return {};
                     },
                     false,
                     true,
                     {"msc"}});
        // The updaters: every file goes, so only the status and the recovery count.
        const auto none = [](const std::string&) { return true; };
        const auto noCheck = [](const auto&, const fs::path&, bool) -> std::string { return {}; };
        const std::string hvSteps = "wait Start is enabled; click Start; answer OK; wait 1013 Complete; click Close";
        const std::string mscSteps = "wait Start is enabled; click Start; answer OK; wait phase Complete; click Close";
        Command hv{"HvMp3Upgrade",
                   [=](const std::string& lab) {
                       return std::vector<std::string>{"run", lab, "HvMp3Upgrade", "--do", hvSteps};
                   },
                   none, noCheck};
        hv.links = {"zu3diz"};
        hv.update = true;
        hv.again = {{"player", "@", "set", "--power-on"}, {"run", "@", "HvMp3Upgrade", "--do", hvSteps}};
        hv.againAcknowledged = {{"player", "@", "set", "--power-on"},
                                {"run", "@", "HvMp3Upgrade", "--do", "answer OK; " + hvSteps}};
        c.push_back(hv);
        Command msc{"HvUsbMscUpgrade",
                    [=](const std::string& lab) {
                        return std::vector<std::string>{"run", lab, "HvUsbMscUpgrade", "--do", mscSteps};
                    },
                    none, noCheck};
        msc.links = {"msc"};
        msc.update = true;
        // The user switches the player on with PLAY held: recovery mode, which the
        // program waits for.
        msc.prepare = {{"player", "@", "set", "--mode", "recovery"}};
        msc.again = {{"player", "@", "set", "--power-on", "--mode", "recovery"},
                     {"run", "@", "HvUsbMscUpgrade", "--do", mscSteps}};
        msc.againAcknowledged = {{"player", "@", "set", "--power-on", "--mode", "recovery"},
                                 {"run", "@", "HvUsbMscUpgrade", "--do", "answer OK; " + mscSteps}};
        c.push_back(msc);
        return c;
    }

    // Runs `command` on a copy of the base lab of `link` with `arm` applied to the
    // sidecar first; returns what broke ("" when every invariant held).
    std::string RunPoint(const Command& command, const std::string& link, std::size_t id,
                         const std::function<void(const fs::path&)>& arm) {
        const fs::path lab = work_->path() / ("point-" + link + "-" + std::to_string(id));
        fs::remove_all(lab);
        fs::copy(work_->path() / ("base-" + link), lab, fs::copy_options::recursive);
        if (const std::string failed = Steps(command.prepare, lab); !failed.empty()) return failed;
        arm(lab);
        const auto run = zq71(command.args(lab.string()));
        const bool success = run.status == 0;
        // Power again: the flash's power back, no fault left; the next command plugs the
        // player in again (the lab says it is plugged).
        setSidecar(lab, "powered", "1");
        setSidecar(lab, "power_cut_after", "none");
        dropSidecar(lab, "power_cut_during");
        setSidecar(lab, "program_failures", "");
        setSidecar(lab, "erase_failures", "");
        std::string why;
        if (command.update) {
            why = UpdateAgain(command, lab, success);
            fs::remove_all(lab);
            fs::remove(lab.string() + ".img");
            if (!why.empty())
                why = "(command " + std::string(success ? "succeeded" : "failed") + ": " + run.output.substr(0, 300) +
                      ")\n" + why;
            return why;
        }
        const fs::path got = lab.string() + "-files";
        const auto read = zq71({"pc", lab.string(), "get", "E:\\", got.string()});
        if (command.format && !success) {
            // A format that says it failed may leave no volume: the user is sent to
            // Media Recovery.
        } else if (read.status != 0) {
            why = "the volume cannot be read through the PC: " + read.output;
        } else {
            const auto files = treeOf(got);
            for (const auto& [path, bytes] : base_) {
                if (command.concerns(path)) continue;
                auto it = files.find(path);
                if (it == files.end())
                    why += "unrelated file " + path + " is lost\n";
                else if (it->second != bytes)
                    why += "unrelated file " + path + " changed\n";
            }
            for (const auto& [path, bytes] : files)
                if (!base_.count(path) && !command.concerns(path) && !IsTemporaryCopy(path))
                    why += "unexpected file " + path + "\n";
            why += command.check(files, got, success);
        }
        if (!command.format || success) {
            const FsckJudgement fsck = JudgeVolume(lab, lab.string() + ".img", command.label);
            if (!fsck.accepted) why += "fsck.fat does not accept the volume:\n" + fsck.complaints;
        }
        if (!why.empty())
            why = "(command " + std::string(success ? "succeeded" : "failed") + ": " + run.output.substr(0, 300) +
                  ")\n" + why;
        fs::remove_all(lab);
        fs::remove_all(got);
        fs::remove(lab.string() + ".img");
        return why;
    }

    // Runs each of `steps` ("@" standing for the lab); "" when all succeeded.
    static std::string Steps(const std::vector<std::vector<std::string>>& steps, const fs::path& lab) {
        for (std::vector<std::string> args : steps) {
            for (auto& a : args)
                if (a == "@") a = lab.string();
            const auto r = zq71(args);
            if (r.status != 0) return args[0] + " " + args[2] + " failed: " + r.output;
        }
        return {};
    }

    // The message box an updater opens at its start when the player's firmware cannot
    // be read (a cut left part of it erased).
    static bool FirmwareUnreadable(const std::string& output) {
        return output.find("that no step answers: No communication with the device") != std::string::npos ||
               output.find("that no step answers: Unable to read the current firmware version.") != std::string::npos;
    }

    // After a cut or a fault during an update: one that reported success left the
    // whole firmware; either way, running the update again brings the player back
    // with a volume fsck.fat accepts.
    static std::string UpdateAgain(const Command& command, const fs::path& lab, bool success) {
        std::string why;
        if (success) {
            // The firmware is read back with the player switched on normally.
            if (const std::string failed = Steps({{"player", "@", "set", "--power-on", "--mode", "normal"}}, lab);
                !failed.empty())
                return failed;
            const auto v = zq71({"device", lab.string(), "versions", "--json"});
            if (v.status != 0) why += "the update reported success but the versions cannot be read: " + v.output + "\n";
            const auto brace = v.output.find('{');
            const nlohmann::json versions =
                nlohmann::json::parse(v.output.substr(brace == std::string::npos ? 0 : brace), nullptr, false);
            if (v.status == 0 && !versions.contains("files"))
                why += "the update reported success but the versions read back are not JSON: " + v.output + "\n";
            else if (v.status == 0)
                for (const auto& f : versions["files"])
                    if (f["device_version"] != f["file_version"])
                        why += "the update reported success but " + f["name"].get<std::string>() + " is " +
                               f["device_version"].dump() + ", not " + f["file_version"].dump() + "\n";
        }
        // The user runs the update again; where the program first says it cannot read
        // the firmware the cut left behind, they acknowledge that and go on.
        const fs::path before = lab.string() + "-before-again";
        fs::remove_all(before);
        fs::copy(lab, before, fs::copy_options::recursive);
        std::string failed = Steps(command.again, lab);
        if (!failed.empty() && !command.againAcknowledged.empty() && FirmwareUnreadable(failed)) {
            fs::remove_all(lab);
            fs::rename(before, lab);
            failed = Steps(command.againAcknowledged, lab);
        }
        fs::remove_all(before);
        if (!failed.empty()) return why + "the update run again: " + failed;
        const FsckJudgement fsck = JudgeVolume(lab, lab.string() + ".img", false);
        if (!fsck.accepted)
            why += "after the update run again fsck.fat does not accept the volume:\n" + fsck.complaints;
        return why;
    }

    struct Row {
        std::string operation, link;
        std::size_t points = 0, held = 0;
        std::vector<std::string> failures;
    };

    // The command's flash operations when nothing fails.
    std::uint64_t Span(const Command& command, const std::string& link) {
        const fs::path lab = work_->path() / ("span-" + link);
        fs::remove_all(lab);
        fs::copy(work_->path() / ("base-" + link), lab, fs::copy_options::recursive);
        const std::string prepared = Steps(command.prepare, lab);
        EXPECT_EQ(prepared, "") << command.name << " on " << link;
        const std::uint64_t before = flashOperations(lab);
        const auto r = zq71(command.args(lab.string()));
        EXPECT_EQ(r.status, 0) << command.name << " on " << link << ": " << r.output;
        const std::uint64_t span = flashOperations(lab) - before;
        fs::remove_all(lab);
        return span;
    }

    Row Campaign(const Command& command, const std::string& link) {
        Row row{command.name, link};
        const std::uint64_t span = Span(command, link);
        const std::size_t cuts = std::min<std::uint64_t>(span, PointsPerCommand());
        std::size_t id = 0;
        const auto record = [&](const std::string& what, const std::string& why) {
            ++row.points;
            if (why.empty())
                ++row.held;
            else
                row.failures.push_back(what + ": " + why);
        };
        for (std::size_t i = 1; i <= cuts; ++i) {
            // Spread over the whole command: the middle of each of `cuts` equal stretches.
            const std::uint64_t after = std::max<std::uint64_t>(1, (2 * i - 1) * span / (2 * cuts));
            record("power cut after " + std::to_string(after), RunPoint(command, link, id++, [&](const fs::path& lab) {
                       setSidecar(lab, "power_cut_after", std::to_string(after));
                   }));
            // The same point torn: the power fails during the next operation. The
            // sample tears only its first point.
            if (!EveryPoint() && i != 1) continue;
            record("power cut during " + std::to_string(after + 1),
                   RunPoint(command, link, id++, [&](const fs::path& lab) {
                       setSidecar(lab, "power_cut_after", std::to_string(after + 1) + "\npower_cut_during = 1");
                   }));
        }
        // The first free blocks a write takes refuse programs, then erases: the
        // translation layer retires them and goes on. (The sample: programs only.)
        const std::vector<std::string> faults = EveryPoint()
                                                    ? std::vector<std::string>{"program_failures", "erase_failures"}
                                                    : std::vector<std::string>{"program_failures"};
        for (const std::string& key : faults) {
            const std::string blocks = FreeBlocks(link);
            record(key + " " + blocks,
                   RunPoint(command, link, id++, [&](const fs::path& lab) { setSidecar(lab, key, blocks); }));
        }
        return row;
    }

    // The first blocks after the CIS block that hold nothing: where writes go first.
    static std::string FreeBlocks(const std::string& link) {
        std::string error;
        auto player = sim::Player::load((work_->path() / ("base-" + link) / "player" / "flash.nand").string(), &error);
        if (!player) return "";
        std::string out;
        std::array<std::uint8_t, sim::kNandPageBytes> page;
        int found = 0;
        bool cis = false;
        for (std::uint32_t b = 0; b < player->nand().geometry().blocks && found < 4; ++b) {
            if (!player->nand().readPage(b, 0, page)) continue;
            const bool erased = std::all_of(page.begin(), page.end(), [](std::uint8_t x) { return x == 0xFF; });
            if (!cis) {
                cis = !erased;
                continue;
            }
            if (!erased) continue;
            out += (found++ ? " " : "") + std::to_string(b);
        }
        return out;
    }

    static void Print(const std::vector<Row>& rows) {
        std::printf("\n%-16s %-7s %7s %10s %9s\n", "operation", "link", "points", "invariant", "failures");
        for (const Row& r : rows)
            std::printf("%-16s %-7s %7zu %10s %9zu\n", r.operation.c_str(), r.link.c_str(), r.points,
                        r.failures.empty() ? "held" : "BROKEN", r.failures.size());
        std::fflush(stdout);
    }

    static inline fat::ScopedTempDir* work_ = nullptr;
    static inline std::map<std::string, std::string> base_;
};

TEST_P(FileCampaign, EveryCommandKeepsTheUsersFiles) {
    std::vector<Row> rows;
    // ZQ71_CAMPAIGN_ONLY=NAME runs one operation of the table (a developer's rerun).
    const char* only = std::getenv("ZQ71_CAMPAIGN_ONLY");
    for (const Command& command : Commands())
        if (command.links.count(GetParam()) && (!only || command.name == only))
            rows.push_back(Campaign(command, GetParam()));
    Print(rows);
    for (const Row& r : rows)
        for (const std::string& f : r.failures) ADD_FAILURE() << r.operation << " on " << r.link << ", " << f;
}

// The mass-storage player's own translation layer, and hvscsi's over the USB driver.
INSTANTIATE_TEST_SUITE_P(Links, FileCampaign, ::testing::Values("msc", "zu3diz"));

}  // namespace
