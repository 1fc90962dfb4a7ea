// zq71: the command-line front end of the ZQ-71 host suite. Creates labs
// (an emulated PC with its player in a folder), runs the device access
// library against the lab's player, and inspects and converts firmware files.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tools/zq71/cmd_install.h"
#include "tools/zq71/cmd_pc.h"
#include "tools/zq71/cmd_run.h"
#include "tools/zq71/cmd_wine.h"
#include "tools/zq71/commands.h"
#include "tools/zq71/confirm.h"
#include "tools/zq71/diagnose.h"

using namespace zq71;

namespace {

// Reads a whole decimal number and returns it as 32 bits: "12" gives 12, while "12x" is refused
// because stoul stops after two of its three characters.
std::uint32_t parseNumber(const std::string& item, const std::string& option) {
    std::size_t used = 0;
    unsigned long v = 0;
    // stoul throws for text with no digits and for values beyond unsigned long; both end up as
    // used = 0, so they get the same message as any other bad text.
    try {
        v = std::stoul(item, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    // The empty check is needed because for "" the caught exception leaves used at 0, which equals
    // the size 0 and would let "" through as 0. The upper bound matters where unsigned long has 64
    // bits: "4294967296" is refused there instead of being cut to 0.
    if (item.empty() || used != item.size() || v > 0xFFFFFFFFul)
        throw Failure(option + ": '" + item + "' is not a number");
    return static_cast<std::uint32_t>(v);
}

// "a:b:c,d:e:f" into lists of numbers; a last field "persistent" counts as 1.
std::vector<std::vector<std::uint32_t>> parseFields(const std::string& text, const std::string& option,
                                                    std::size_t least, std::size_t most) {
    // Each comma-separated item becomes one list of its colon-separated fields, each field a
    // number or the word "persistent".
    std::vector<std::vector<std::uint32_t>> out;
    std::stringstream ss(text);
    std::string item;
    // Empty items are skipped, so "1,,2" and a trailing comma give two items, and an option that
    // was not given (empty text) yields an empty list.
    while (std::getline(ss, item, ',')) {
        if (item.empty()) continue;
        std::vector<std::uint32_t> fields;
        // This local stream named fs hides the namespace alias fs inside the loop.
        std::stringstream fs(item);
        std::string field;
        while (std::getline(fs, field, ':')) fields.push_back(field == "persistent" ? 1 : parseNumber(field, option));
        // The field count must lie in [least, most]: with --flaky (2..2), "3:4:5" fails with
        // "'3:4:5' has 3 fields", and an empty field as in "3::4" already fails in parseNumber.
        if (fields.size() < least || fields.size() > most)
            throw Failure(option + ": '" + item + "' has " + std::to_string(fields.size()) + " fields");
        out.push_back(fields);
    }
    return out;
}

// Block lists take exactly one field per item: "4,9" gives {4, 9}, and "4:5" is refused as having
// 2 fields.
std::vector<std::uint32_t> parseBlocks(const std::string& text, const std::string& option) {
    std::vector<std::uint32_t> out;
    for (const auto& f : parseFields(text, option, 1, 1)) out.push_back(f[0]);
    return out;
}

// The environment variable that chooses the lab machine's clock.
constexpr const char* kClockVariable = "ZQ71_CLOCK";

// People watch progress bars move on the wall clock; tests and scripts that only
// want the outcome set ZQ71_CLOCK=emulated: waits then cost no real time and the
// player answers at once, so runs are fast and their timing is deterministic.
machine::Clock::Mode clockFromEnvironment() {
    // getenv returns null when the variable is unset; that case and an empty value both mean the
    // wall clock.
    const char* value = std::getenv(kClockVariable);
    const std::string text = value ? value : "";
    if (text.empty() || text == "real") return machine::Clock::Mode::Real;
    if (text == "emulated") return machine::Clock::Mode::Virtual;
    // Any other value is refused. main catches this before any parsing and exits with status 2, so
    // even --help fails while the variable is wrong.
    throw Failure(std::string(kClockVariable) + " is '" + text + "': use 'real' (the default) or 'emulated'");
}

// Printed as "zq71 1.0" by --version.
constexpr const char* kZq71Version = "1.0";

// The exit statuses, as --help and the README list them.
constexpr const char* kExitStatusText =
    "Exit status: 0 done; 1 failed, or declined at the question before erasing (a failure that leaves the player "
    "needing a hand ends with 'zq71: next: ...'); 2 usage error; 3 a program's message box no step answered "
    "(run), or the volume is in use (pc release).";

// Usage lines name the program as "zq71", not by its path, and keep the LAB
// that the groups device, player, pc and jukebox take before their commands:
// "Usage: zq71 device LAB versions [OPTIONS]".
class UsageFormatter : public CLI::Formatter {
public:
    // Builds the program part of the usage line by walking from this command up through its
    // parents and putting each one in front, so the root comes first.
    std::string make_usage(const CLI::App* app, std::string) const override {
        std::vector<const CLI::App*> chain;
        for (const CLI::App* a = app; a; a = a->get_parent()) chain.insert(chain.begin(), a);
        std::string name;
        for (const CLI::App* a : chain) {
            name += (name.empty() ? "" : " ") + a->get_name();
            // " LAB" follows every ancestor that has a LAB option, but not the command itself: for
            // device's versions command the chain zq71, device, versions gives "zq71 device LAB
            // versions".
            if (a != app && a->get_option_no_throw("LAB")) name += " LAB";
        }
        // The built name takes the place of the name CLI11 would use, and the base formatter adds
        // the options part.
        return CLI::Formatter::make_usage(app, name);
    }
};

// Edits from a to b (insert, delete, replace).
std::size_t distance(const std::string& a, const std::string& b) {
    // Levenshtein distance kept in one row of size |b|+1; row[j] holds the cost of turning the
    // first i characters of a into the first j of b.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal carries the previous row's value at j-1 (the replace case) before row[j-1] is
        // overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            // The cheapest of a deletion, an insertion, or a replacement that is free on equal
            // characters. For example, "devise" to "device" costs 1 (s replaced by c).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    // The last cell is the distance between the two whole words.
    return row[b.size()];
}

// Lists the sub-command names, comma-separated, in the order CLI11 returns them, for the error
// texts.
std::string namesOf(CLI::App* parent) {
    std::string out;
    for (const CLI::App* sub : parent->get_subcommands([](CLI::App*) { return true; }))
        out += (out.empty() ? "" : ", ") + sub->get_name();
    return out;
}

// "unknown command 'devise'; did you mean 'device'?" for a word that names no
// sub-command of `parent`, or a list of them when none is near.
std::string unknownName(CLI::App* parent, const std::string& word, const std::string& where) {
    // best ends up as the nearest name; an empty result tells the caller that the word names a
    // sub-command.
    std::string best;
    std::size_t bestDistance = SIZE_MAX;
    for (const CLI::App* sub : parent->get_subcommands([](CLI::App*) { return true; })) {
        const std::string& name = sub->get_name();
        // An exact match is not an error: returning the empty string lets parsing go on.
        if (name == word) return {};
        // A word that begins a name counts as distance 1, so the abbreviation "dev" points to
        // "device" even though it is three edits away.
        const std::size_t d = name.rfind(word, 0) == 0 ? 1 : distance(word, name);
        // The comparison is strict, so among names at equal distance the first one listed wins.
        if (d < bestDistance) bestDistance = d, best = name;
    }
    std::string text = "unknown command '" + word + "'" + where;
    // A suggestion is made within max(2, length/3) edits: "devise" (6 characters) allows 2 and is
    // 1 from "device"; a 9-character word allows 3. Otherwise every name is listed.
    if (!best.empty() && bestDistance <= std::max<std::size_t>(2, word.size() / 3))
        return text + "; did you mean '" + best + "'?";
    return text + "; the commands are: " + namesOf(parent);
}

// Checks the command words before CLI11 does, whose message for a misspelt one
// is only that a sub-command is required: "zq71 devise", "zq71 device LAB inf".
// Options are skipped; the groups whose commands follow a LAB take it first.
std::string unknownCommand(CLI::App& app, int argc, char** argv) {
    // Collects up to three non-option words: the group, the LAB when the group takes one, and the
    // command.
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        // Help and version requests are left to CLI11, so a misspelt word next to --help still
        // shows the help.
        if (w == "--help" || w == "-h" || w == "--version") return {};
        // Words that start with '-' are skipped as options.
        if (!w.empty() && w[0] == '-') continue;
        words.push_back(w);
        // Three words reach the command word even of a group that takes a LAB first.
        if (words.size() == 3) break;
    }
    // With no words, CLI11's own "a sub-command is required" message is used.
    if (words.empty()) return {};
    if (const std::string wrong = unknownName(&app, words[0], ""); !wrong.empty()) return wrong;
    // words[0] was just found to be a known name, so this lookup finds the group.
    CLI::App* group = app.get_subcommand(words[0]);
    // A top-level command without sub-commands has nothing more to check here.
    if (group->get_subcommands([](CLI::App*) { return true; }).empty()) return {};
    const bool takesLab = group->get_option_no_throw("LAB") != nullptr;
    // The command word's index: "zq71 device mylab inf" gives device, mylab, inf, and at = 2
    // checks "inf", which begins "info", so "did you mean 'info'" follows.
    const std::size_t at = takesLab ? 2 : 1;
    const std::string usage = "zq71 " + words[0] + (takesLab ? " LAB" : "");
    // "zq71 device" with no LAB is left to CLI11, which reports the missing required LAB.
    if (takesLab && words.size() < 2) return {};
    // A group named with no command: "zq71 device mylab" gives "'zq71 device LAB' needs a command:
    // info, diagnose, ...", and "zq71 lab" gives the same for lab's commands.
    if (words.size() <= at) return "'" + usage + "' needs a command: " + namesOf(group);
    return unknownName(group, words[at], " after '" + usage + "'");
}

}  // namespace

// Builds the whole command tree, checks the command words, then parses; each command's callback
// runs during parsing, and its return value becomes the exit status.
int main(int argc, char** argv) {
    CLI::App app{
        "zq71 - host suite of the ZQ-71 player, run against emulated labs.\n"
        "A lab is a folder holding one emulated PC (registry.reg, drive_c/) and its player (player/).",
        "zq71"};
    app.formatter(std::make_shared<UsageFormatter>());
    // Exactly one top-level group or command per run.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("zq71 ") + kZq71Version);
    // Options of the program (--trace) may also follow a sub-command.
    app.fallthrough();
    app.footer(std::string("Environment: ") + kClockVariable +
               "=emulated runs the lab's PC on an emulated clock with an instant player (for tests and "
               "scripts); the default, real, takes the time the player's flash work needs.\n" +
               kExitStatusText);
    // Common collects the flags many commands share (trace, json, yes, clock) and is handed to the
    // command functions.
    Common common;
    try {
        common.clock = clockFromEnvironment();
    } catch (const Failure& e) {
        std::fprintf(stderr, "zq71: %s\n", e.what());
        // A bad ZQ71_CLOCK counts as a usage error (2), reported before the command line is looked
        // at.
        return 2;
    }
    app.add_flag("--trace", common.trace, "print the debugger output lines of the system to standard error");

    int result = 0;
    // run turns a command function into a CLI11 callback that stores the function's status in
    // result. fn is copied and the rest is referenced, so the callbacks rely on main's locals,
    // which live until main returns.
    auto run = [&](auto fn) { return [&, fn] { result = fn(); }; };

    // lab init
    auto* lab = app.add_subcommand("lab", "create labs")->require_subcommand(1);
    auto* init = lab->add_subcommand("init", "create a lab folder with a factory-fresh player and sample firmware");
    // These strings back options of several commands; labPath serves every group's LAB, which
    // works because only one command is parsed per run.
    std::string labPath, os = "xp", mode = "normal", fileSet = "builtin", badBlocks;
    LabInitOptions o;
    init->add_option("LAB", labPath, "folder to create")->required();
    init->add_option("--chip", o.chip, "controller generation")
        ->check(CLI::IsMember({2600u, 2610u}))
        ->capture_default_str();
    init->add_option("--size-index", o.sizeIndex, "flash size index (3..35)")
        ->check(CLI::Range(3u, 35u))
        ->capture_default_str();
    init->add_option("--reserved-kb", o.reservedKb, "\"TotalKiloBytesReserved\" of the Params key")
        ->capture_default_str();
    init->add_option("--os", os, "Windows of the emulated PC")
        ->check(CLI::IsMember({"95", "98", "me", "2000", "xp"}))
        ->capture_default_str();
    init->add_option("--bad-blocks", badBlocks, "factory bad blocks, comma-separated (B,B,...)");
    init->add_option("--mode", mode, "the player's mode")
        ->check(CLI::IsMember({"normal", "recovery"}))
        ->capture_default_str();
    init->add_option("--file-set", fileSet, "builtin: no chip subkey; registry: the set written under the chip subkey")
        ->check(CLI::IsMember({"builtin", "registry"}))
        ->capture_default_str();
    init->add_option("--link", o.link,
                     "how the player reaches the PC: zu3diz (the miniport driver's path) or msc (a USB "
                     "mass-storage disk, for the 'pc' commands)")
        ->check(CLI::IsMember({"zu3diz", "msc"}))
        ->capture_default_str();
    init->add_option("--targets", o.targets,
                     "targets hvscsi shows: 1 (the flash) or 2 (the flash and the card slot); its argument string")
        ->check(CLI::IsMember({1u, 2u}));
    bool noAspi = false;
    init->add_flag("--no-aspi", noAspi, "a Windows 95/98/Me PC without WNASPI32.DLL");
    init->add_flag("--bare", o.bare, "a PC without the suite (install it with 'zq71 pc LAB install')");
    std::string legacyRows;
    init->add_option("--legacy", legacyRows,
                     "as --bare, with what earlier players of these legacy table rows left (ROW,ROW,...)");
    init->callback(run([&] {
        // The os text was already limited by IsMember to the values this conversion receives.
        machine::parseOs(os, &o.os);
        // --mode only passes its check as "normal" or "recovery", the values parseMode is given.
        o.mode = *sim::parseMode(mode);
        o.registryFileSet = fileSet == "registry";
        o.aspi = !noAspi;
        o.badBlocks = parseBlocks(badBlocks, "--bad-blocks");
        // Legacy rows use the same one-number-per-item syntax as block lists.
        for (std::uint32_t row : parseBlocks(legacyRows, "--legacy")) o.legacyRows.push_back(row);
        // A --legacy value made only of commas (such as ",") parses to no rows and is refused,
        // whereas an option never given is empty text and is not.
        if (!legacyRows.empty() && o.legacyRows.empty()) throw Failure("--legacy: name at least one row");
        // The qualified name is needed because the local string labPath hides the function; it
        // drops trailing separators before the lab is created.
        return cmdLabInit(zq71::labPath(labPath).string(), o);
    }));

    // device LAB ...
    auto* device = app.add_subcommand("device", "run the device access library against a lab's player");
    device->add_option("LAB", labPath, "the lab folder")->required();
    device->require_subcommand(1);
    // Adds --json to a command; all of them share common.json, since only one command runs.
    auto jsonFlag = [&](CLI::App* cmd) { cmd->add_flag("--json", common.json, "print one JSON object"); };
    auto yesFlag = [&](CLI::App* cmd) {
        // Added only to commands that erase user data, so elsewhere -y is an unknown option.
        cmd->add_flag("-y,--yes", common.yes, "do not ask before erasing (only a terminal is asked)");
    };
    auto* info = device->add_subcommand("info", "chip, versions, power and flash size of the player");
    jsonFlag(info);
    info->callback(run([&] { return cmdDeviceInfo(labPath, common); }));
    auto* diagnoseCmd = device->add_subcommand(
        "diagnose",
        "read the player's state without changing anything and say what is wrong and which command fixes it "
        "(exit status 1 when something is)");
    jsonFlag(diagnoseCmd);
    diagnoseCmd->callback(run([&] { return cmdDeviceDiagnose(labPath, common); }));
    // One table row per flash command: name, help, operation, whether it offers --json, and
    // whether it erases user data (and so takes -y).
    struct MediaCommand {
        const char* name;
        const char* help;
        MediaOp op;
        bool json;
        // Rows with four values keep false, so only full-format, quick-format and full-update take
        // -y.
        bool erases = false;
    };
    const MediaCommand media[] = {
        {"scan", "build the block map and show the system area found", MediaOp::Scan, true},
        {"full-format",
         "scan, then lay out the system area anew and write the install folder's firmware (user data is lost)",
         MediaOp::FullFormat, false, true},
        {"program", "scan, then rewrite the firmware into the existing system area", MediaOp::Program, false},
        {"erase-data", "scan, then erase the free blocks outside the first zone", MediaOp::EraseData, false},
        {"quick-format", "scan, create an empty FAT volume and erase the data area (user data is lost)",
         MediaOp::QuickFormat, false, true},
        {"full-update",
         "the updater's full update: scan, full preparation with the firmware, quick format (user data is lost)",
         MediaOp::FullUpdate, false, true},
        {"quick-update", "the updater's quick update: scan, then rewrite the firmware in place", MediaOp::QuickUpdate,
         false},
        {"versions", "firmware versions on the player and in the install folder, file by file", MediaOp::Versions,
         true},
    };
    // Every row becomes a device sub-command that runs cmdDeviceMedia with its own operation.
    for (const MediaCommand& m : media) {
        auto* cmd = device->add_subcommand(m.name, m.help);
        if (m.json) jsonFlag(cmd);
        if (m.erases) yesFlag(cmd);
        // op is copied into the callback so that each sub-command keeps its own operation.
        const MediaOp op = m.op;
        cmd->callback(run([&, op] { return cmdDeviceMedia(labPath, op, common); }));
    }

    // player LAB export-volume
    auto* player = app.add_subcommand("player", "look at a lab's player from outside");
    player->add_option("LAB", labPath, "the lab folder")->required();
    player->require_subcommand(1);
    // out also backs the -o option of firmware image; only one of the two commands runs.
    std::string out;
    bool whole = false;
    auto* exportVol = player->add_subcommand(
        "export-volume",
        "write the FAT volume held by the flash as a flat image of logical sectors. The image starts at the "
        "partition boot record (the partition's first sector), so fsck.fat and mtools read it directly; with "
        "--whole-disk it starts at the master boot record (logical sector 0).");
    exportVol->add_option("OUT", out, "image file to write")->required();
    exportVol->add_flag("--whole-disk", whole, "start the image at the master boot record");
    jsonFlag(exportVol);
    exportVol->callback(run([&] { return cmdExportVolume(labPath, out, whole, common); }));

    auto* show = player->add_subcommand("show", "the player's mode, battery, power, flash and the faults it suffers");
    jsonFlag(show);
    show->callback(run([&] { return cmdPlayerShow(labPath, common); }));
    // Holds only what was given on the command line; the device code version is filled in by the
    // callback.
    PlayerSettings settings;
    auto* set = player->add_subcommand("set", "change the player's mode, battery or power");
    set->add_option("--mode", settings.mode, "start the player in this mode")
        ->check(CLI::IsMember({"normal", "recovery"}));
    set->add_option("--battery", settings.battery, "battery state the player reports")
        ->check(CLI::IsMember({"ok", "low"}));
    set->add_flag("--power-on", settings.powerOn, "restore the power after a power cut");
    set->add_flag("--boot-rom", settings.bootRom,
                  "switch the player off and on in normal mode without its device code: its boot ROM waits for "
                  "the driver's download");
    std::string deviceCodeVersion;
    set->add_option("--device-code-version", deviceCodeVersion,
                    "version of the device code the player runs (e.g. 0x101; above 0x100 flash frames carry flags)");
    // The device code version stays unset when the option is not given.
    set->callback(run([&] {
        if (!deviceCodeVersion.empty()) {
            std::size_t used = 0;
            unsigned long v = 0;
            try {
                // Base 0 takes "0x101" as hexadecimal, "257" as decimal and text with a leading 0
                // as octal.
                v = std::stoul(deviceCodeVersion, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            // Trailing text ("0x10g") and anything above 0xFFFFFF are refused with one message;
            // the value is then narrowed to 32 bits.
            if (used != deviceCodeVersion.size() || v > 0xFFFFFF)
                throw Failure("--device-code-version: '" + deviceCodeVersion + "' is not a number from 0 to 0xFFFFFF");
            settings.deviceCodeVersion = static_cast<std::uint32_t>(v);
        }
        return cmdPlayerSet(labPath, settings);
    }));
    FaultSettings faults;
    std::string eraseFail, programFail, flaky, flips;
    std::uint64_t cutAfter = 0, cutDuring = 0;
    auto* fault =
        player->add_subcommand("fault", "make the player's flash fail: for trying the system on failing hardware");
    fault->add_flag("--clear", faults.clear, "remove every fault first");
    fault->add_option("--erase-fail", eraseFail, "blocks whose erase fails (B,B,...)");
    fault->add_option("--program-fail", programFail, "blocks whose programming fails (B,B,...)");
    fault->add_option("--flaky", flaky, "pages programmed wrongly once, so a read-back differs (B:P,...)");
    fault->add_option("--read-flip", flips, "a bit flipped on the next read of a page (B:P:BYTE:BIT[:persistent],...)");
    auto* cut =
        fault->add_option("--power-cut-after", cutAfter, "the power fails after this many more flash operations");
    auto* torn = fault->add_option("--power-cut-during", cutDuring,
                                   "the power fails during the N-th flash operation from now (1 is the next), "
                                   "leaving its page half programmed or its block half erased");
    // Giving both power-cut options is a usage error (status 2) rather than two cuts.
    torn->excludes(cut);
    fault->callback(run([&] {
        faults.eraseFail = parseBlocks(eraseFail, "--erase-fail");
        faults.programFail = parseBlocks(programFail, "--program-fail");
        // Each --flaky item is a block and a page.
        for (const auto& item : parseFields(flaky, "--flaky", 2, 2)) faults.flaky.emplace_back(item[0], item[1]);
        for (const auto& item : parseFields(flips, "--read-flip", 4, 5)) {
            // Only the bit index is range-checked here; item[3] must fit a byte's 0..7.
            if (item[3] > 7) throw Failure("--read-flip: bit " + std::to_string(item[3]) + " is not 0..7");
            // A fifth field marks the flip as persistent: "3:4:100:7:persistent" gives block 3,
            // page 4, byte 100, bit 7, persistent.
            faults.flips.push_back({item[0], item[1], item[2], static_cast<std::uint8_t>(item[3]), item.size() == 5});
        }
        // count() tells "--power-cut-after 0" (a cut at once) apart from an option that was not
        // given, which leaves the fault unset.
        if (cut->count()) faults.powerCutAfter = cutAfter;
        if (torn->count()) {
            // Operations are counted from 1, so 0 names none and is refused.
            if (cutDuring == 0) throw Failure("--power-cut-during: 0 is not an operation (1 is the next one)");
            faults.powerCutDuring = cutDuring;
        }
        return cmdPlayerFault(labPath, faults);
    }));

    // pc LAB ...
    auto* pc = app.add_subcommand(
        "pc",
        "use the lab's player as a disk of the lab's PC (through hvscsi in zu3diz labs, as a USB disk in msc labs)");
    // Same labPath as the other groups; the usage formatter shows it as "zq71 pc LAB ...".
    pc->add_option("LAB", labPath, "the lab folder")->required();
    pc->require_subcommand(1);
    pc->footer(
        "Paths on the player are Windows paths such as 'E:\\Music\\Album' (quote them for the shell). "
        "Every command starts the PC, plugs the player in when it was left plugged, and shuts the PC down.");
    pc->add_subcommand("plug", "plug the player in: it boots and the PC gives its volume a drive letter")
        ->callback(run([&] { return cmdPcPlug(labPath, common); }));
    pc->add_subcommand("unplug", "unplug the player")->callback(run([&] { return cmdPcUnplug(labPath, common); }));
    auto* drives = pc->add_subcommand(
        "drives", "the player's drives: letter, adapter, inquiry texts, capacity, file system, label");
    jsonFlag(drives);
    drives->callback(run([&] { return cmdPcDrives(labPath, common); }));
    // Shared by the pc commands' positional arguments: only the running command fills them.
    std::string pcPath, pcSrc, pcDst, pcText;
    auto* ls = pc->add_subcommand("ls", "list a folder (or show a file) on the player");
    ls->add_option("PATH", pcPath, "folder or file, e.g. 'E:\\Music'")->required();
    jsonFlag(ls);
    ls->callback(run([&] { return cmdPcLs(labPath, pcPath, common); }));
    // 0 means the cable is not pulled during the copy.
    std::uint64_t unplugAfter = 0;
    auto* put = pc->add_subcommand("put", "copy a host file or folder tree to the player");
    put->add_option("SRC", pcSrc, "host file or folder")->required();
    put->add_option("DST", pcDst, "target on the player; an existing folder receives SRC under its own name")
        ->required();
    put->add_option("--unplug-after", unplugAfter,
                    "pull the cable once this many bytes were copied (to try a failed copy)");
    put->callback(run([&] { return cmdPcPut(labPath, pcSrc, pcDst, unplugAfter, common); }));
    auto* get = pc->add_subcommand("get", "copy a file or folder tree from the player to the host");
    get->add_option("SRC", pcSrc, "file or folder on the player")->required();
    get->add_option("DST", pcDst, "host target; an existing folder receives SRC under its own name")->required();
    get->callback(run([&] { return cmdPcGet(labPath, pcSrc, pcDst, common); }));
    bool recursive = false, parents = false;
    auto* rm = pc->add_subcommand("rm", "delete a file or an empty folder on the player");
    rm->add_option("PATH", pcPath, "file or folder")->required();
    rm->add_flag("-r,--recursive", recursive, "delete a folder with everything in it (asks first on a terminal)");
    yesFlag(rm);
    // rm gets the -y answer both on its own and inside common.
    rm->callback(run([&] { return cmdPcRm(labPath, pcPath, recursive, common.yes, common); }));
    auto* mkdir = pc->add_subcommand("mkdir", "create a folder on the player");
    mkdir->add_option("PATH", pcPath, "the new folder")->required();
    mkdir->add_flag("-p,--parents", parents, "create missing parent folders; an existing folder is no error");
    mkdir->callback(run([&] { return cmdPcMkdir(labPath, pcPath, parents, common); }));
    auto* label = pc->add_subcommand("label", "set the volume label of a drive (empty text removes it)");
    label->add_option("DRIVE", pcPath, "drive, e.g. E:")->required();
    label->add_option("TEXT", pcText, "up to 11 characters")->required();
    label->callback(run([&] { return cmdPcLabel(labPath, pcPath, pcText, common); }));
    auto* df = pc->add_subcommand("df", "free and total space of a drive");
    df->add_option("DRIVE", pcPath, "drive, e.g. E:")->required();
    jsonFlag(df);
    df->callback(run([&] { return cmdPcDf(labPath, pcPath, common); }));
    auto* log = pc->add_subcommand("log", "the PC's system event log (ScsiPort entries) and the shell notifications");
    jsonFlag(log);
    log->callback(run([&] { return cmdPcLog(labPath, common); }));
    std::string locateWay;
    bool asUser = false;
    auto* locate = pc->add_subcommand("locate", "find the player's drives the way the programs do");
    locate->add_option("--way", locateWay,
                       "product-id, registry or setupapi (the miniport driver's volumes: a table of 10 slots), spti "
                       "or aspi (the player as a mass-storage disk: drives with inquiry bytes 36-42); by default the "
                       "way the updater picks for the lab's system and rights");
    locate->add_flag("--user", asUser, "run as a user without administrator rights");
    jsonFlag(locate);
    locate->callback(run([&] { return cmdPcLocate(labPath, locateWay, asUser, common); }));
    // The install commands are added by their own module, which writes its status into the same
    // result.
    addPcInstallCommands(pc, labPath, common, result);
    auto* release = pc->add_subcommand(
        "release", "release a volume as the programs do before raw access (exit status 3 when it is in use)");
    release->add_option("DRIVE", pcPath, "drive, e.g. E:")->required();
    release->add_flag("--user", asUser, "run as a user without administrator rights");
    jsonFlag(release);
    release->callback(run([&] { return cmdPcRelease(labPath, pcPath, asUser, common); }));
    // The menu kind defaults to a drive window; its value gets no check at this point.
    std::string menuFlags = "normal";
    auto* menu =
        pc->add_subcommand("menu", "the context menu Explorer builds for a drive, with the shell extensions' items");
    menu->add_option("DRIVE", pcPath, "drive, e.g. E:")->required();
    menu->add_option("--flags", menuFlags,
                     "normal (a drive window), explore (a folder tree), verbsonly or defaultonly");
    jsonFlag(menu);
    menu->callback(run([&] { return cmdPcMenu(labPath, pcPath, menuFlags, common); }));

    // run LAB PROGRAM [ARGS]
    addRunCommand(app, common, result);
    addWineCommand(app, common, result);
    addJukeboxCommand(app, common, result);

    // firmware inspect / image
    auto* firmware = app.add_subcommand("firmware", "inspect and convert firmware files")->require_subcommand(1);
    // file and the format flags are shared by inspect and image.
    std::string file, prefix;
    bool srec = false, raw = false;
    auto formatFlags = [&](CLI::App* cmd) {
        auto* s = cmd->add_flag("--srec", srec, "treat the file as S-records (default for names ending in \".s\")");
        auto* r = cmd->add_flag("--raw", raw, "treat the file as a raw binary");
        s->excludes(r);
    };
    // 1 means S-records, 0 a raw binary, -1 that neither flag was given (the command then decides,
    // by the help text from a ".s" name).
    auto format = [&] { return srec ? 1 : raw ? 0 : -1; };
    auto* inspect =
        firmware->add_subcommand("inspect", "format, records, checksums, versions and image length of a file");
    inspect->add_option("FILE", file, "firmware file")->required()->check(CLI::ExistingFile);
    formatFlags(inspect);
    jsonFlag(inspect);
    inspect->callback(run([&] { return cmdFirmwareInspect(file, format(), common); }));
    auto* image = firmware->add_subcommand("image", "write the image the library stores on the flash for a file");
    image->add_option("FILE", file, "firmware file")->required()->check(CLI::ExistingFile);
    image->add_option("--prefix", prefix, "companion file placed in front of an S-record image (\".ppd\")")
        ->check(CLI::ExistingFile);
    image->add_option("-o,--output", out, "image file to write")->required();
    formatFlags(image);
    image->callback(run([&] { return cmdFirmwareImage(file, prefix, format(), out); }));

    // Runs before CLI11 so that a misspelt command gets a suggestion; it exits 2 like any usage
    // error.
    if (const std::string wrong = unknownCommand(app, argc, argv); !wrong.empty()) {
        std::fprintf(stderr, "zq71: %s\n", wrong.c_str());
        return 2;
    }
    // A failed command on a lab's player ends with what to do next, when the
    // player is left in a state a person must act on.
    auto advise = [&] {
        CLI::App* runCmd = app.get_subcommand("run");
        std::string lab;
        // diagnose is left out: its status 1 reports a problem it found, not a failed change to
        // the player.
        if (device->parsed() && !diagnoseCmd->parsed())
            lab = labPath;
        else if (pc->parsed())
            lab = labPath;
        else if (runCmd->parsed() && runCmd->get_option("LAB")->count())
            lab = runCmd->get_option("LAB")->as<std::string>();
        // Advice needs a lab; lab init, firmware and player commands give none.
        if (!lab.empty()) adviseAfterFailure(lab, common);
    };
    try {
        // Callbacks run inside parse, so Failures thrown by commands are caught below as well as
        // usage errors.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help exits 0; a usage error exits 2.
        return app.exit(e) == 0 ? 0 : 2;
    } catch (const Failure& e) {
        std::fprintf(stderr, "zq71: %s\n", e.what());
        advise();
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zq71: %s\n", e.what());
        advise();
        return 1;
    }
    // A command that returned 1 without throwing also gets advice, except when the user said no at
    // the question before erasing, which leaves nothing for a person to do.
    if (result == 1 && !declinedAtQuestion()) advise();
    return result;
}
