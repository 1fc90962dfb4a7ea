/*
 * Runs the suite's installation work on the lab's PC from the command line: install and uninstall
 * run the suite over a Session's machine, setupaid calls one installer-helper export with
 * arguments given as text, and services lists the machine's services. Each command opens its own
 * Session on the lab folder, and install, uninstall and setupaid save the registry after their
 * work. Output is either one JSON object or text lines, chosen by Common::json.
 * addPcInstallCommands wires the four sub-commands to these functions through CLI11 callbacks that
 * store the exit status in result.
 */
#include "tools/zq71/cmd_install.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <map>

#include "installhelper/SetupAid.h"
#include "installhelper/setupaid_internal.h"
#include "platform/win32/services.h"
#include "platform/win32/winsvc.h"
#include "tools/zq71/suite.h"

namespace zq71 {

namespace {

// Only the three listed values get a label; any other value, including one that combines several
// type bits, reads "other".
const char* typeName(DWORD type) {
    switch (type) {
        case SERVICE_KERNEL_DRIVER: return "kernel driver";
        case SERVICE_FILE_SYSTEM_DRIVER: return "file system driver";
        case SERVICE_WIN32_OWN_PROCESS: return "program";
        default: return "other";
    }
}

const char* startName(DWORD start) {
    switch (start) {
        case SERVICE_BOOT_START: return "boot";
        case SERVICE_SYSTEM_START: return "system";
        case SERVICE_AUTO_START: return "automatic";
        case SERVICE_DEMAND_START: return "demand";
        case SERVICE_DISABLED: return "disabled";
        default: return "other";
    }
}

// std::stol with base 0 accepts decimal, 0x hexadecimal and leading-0 octal, so "0x10" gives 16;
// text with anything left over is refused, e.g. "12ab" stops after 2 characters and fails.
long parseLong(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    long v = 0;
    try {
        v = std::stol(text, &used, 0);
    } catch (const std::exception&) {
        // Setting used to 0 makes a stol exception (no digits, or a value beyond long) fail the
        // same length test as trailing text.
        used = 0;
    }
    // The empty test is needed because an empty text leaves used at 0, which would equal its size
    // and pass.
    if (text.empty() || used != text.size()) throw Failure(what + ": '" + text + "' is not a number");
    return v;
}

// One export as an installation script calls it: its arguments from text, its
// result (and what it wrote) as text.
struct ExportCall {
    // arguments is the exact count cmdPcSetupAid demands, usage names them in its error, and call
    // receives the argument strings and returns JSON with an int under "result".
    std::size_t arguments;
    const char* usage;
    std::function<nlohmann::json(const std::vector<std::string>&)> call;
};

// The table is rebuilt on each call; because std::map keeps its keys sorted, the list of exports
// in cmdPcSetupAid's error comes out in alphabetical order.
std::map<std::string, ExportCall> exportTable() {
    // text hands out c_str pointers into the caller's vector, which stay valid for the duration of
    // one export call.
    auto text = [](const std::vector<std::string>& a, std::size_t i) { return a[i].c_str(); };
    auto row = [](const std::string& s) {
        const long v = parseLong(s, "ROW");
        // "65536" or "0x10000" and any negative value are refused, so 0xFFFF is the largest row
        // passed on as a WORD.
        if (v < 0 || v > 0xFFFF) throw Failure("ROW: " + s + " is not a 16-bit row number");
        return static_cast<WORD>(v);
    };
    // plain wraps a bare int status; the filter exports' results are converted with int(...)
    // before it.
    auto plain = [](int r) { return nlohmann::json{{"result", r}}; };
    return {
        {"RegisterInf", {2, "FOLDER INF", [=](auto& a) { return plain(RegisterInf(text(a, 0), text(a, 1))); }}},
        {"UpdateInf", {2, "FOLDER INF", [=](auto& a) { return plain(UpdateInf(text(a, 0), text(a, 1))); }}},
        {"CheckServiceName", {1, "SERVICE", [=](auto& a) { return plain(CheckServiceName(text(a, 0))); }}},
        {"InstallFilter",
         {2, "SERVICE DRIVER-PATH", [=](auto& a) { return plain(int(InstallFilter(text(a, 0), text(a, 1)))); }}},
        {"RemoveFilter",
         {2, "SERVICE DRIVER-PATH", [=](auto& a) { return plain(int(RemoveFilter(text(a, 0), text(a, 1)))); }}},
        {"FindLegacyPlayers",
         {0, "",
          [](auto&) {
              // r and name start filled so that nothing uninitialised reaches the JSON; row and
              // displayName are added only when found is nonzero.
              WORD r = 0xFFFF;
              char name[setupaid::kNameBytes] = {};
              const int found = FindLegacyPlayers(&r, name);
              nlohmann::json j{{"result", found}};
              // The comma operator performs both assignments under the single if.
              if (found) j["row"] = r, j["displayName"] = name;
              return j;
          }}},
        {"RemoveInstalledLegacyPlayer",
         {2, "ROW DISPLAY-NAME", [=](auto& a) { return plain(RemoveInstalledLegacyPlayer(row(a[0]), text(a, 1))); }}},
        {"RemoveLegacyPlayerDrivers", {0, "", [=](auto&) { return plain(RemoveLegacyPlayerDrivers()); }}},
        {"RemoveLegacyPlayerHook", {0, "", [=](auto&) { return plain(RemoveLegacyPlayerHook()); }}},
        {"RemoveLegacyPlayerRemnants",
         {1, "ROW", [=](auto& a) { return plain(RemoveLegacyPlayerRemnants(row(a[0]))); }}},
        {"RemoveDeviceRegEntries", {0, "", [=](auto&) { return plain(RemoveDeviceRegEntries()); }}},
        {"RemoveDeviceForDeviceType",
         {2, "ID-PREFIX TYPE",
          [=](auto& a) { return plain(RemoveDeviceForDeviceType(text(a, 0), int(parseLong(a[1], "TYPE")))); }}},
        {"RemoveVolumeRegEntries", {0, "", [=](auto&) { return plain(RemoveVolumeRegEntries()); }}},
        {"RemovePlayerRemnants", {0, "", [=](auto&) { return plain(RemovePlayerRemnants()); }}},
    };
}

}  // namespace

// Install hands the player's configured chip to the suite; the exit status is 0 only when
// report.ok() holds, otherwise 1.
int cmdPcInstall(const std::string& lab, bool uninstall, const Common& c) {
    Session session(labPath(lab), c.trace, c.clock);
    const SuiteReport report =
        uninstall ? uninstallSuite(session.machine()) : installSuite(session.machine(), session.player().config().chip);
    // The registry is saved before printing and whether or not every step succeeded, so the work
    // of steps that did run stays in the lab.
    session.saveRegistry();
    if (c.json) {
        nlohmann::json steps = nlohmann::json::array();
        for (const auto& s : report.steps) steps.push_back({{"step", s.step}, {"detail", s.detail}, {"ok", s.ok}});
        nlohmann::json j{{"ok", report.ok()}, {"steps", steps}};
        // earlierPlayer is reported only for install; a negative legacyRow means none was found
        // and is written as null.
        if (!uninstall)
            j["earlierPlayer"] = report.legacyRow < 0
                                     ? nlohmann::json(nullptr)
                                     : nlohmann::json{{"row", report.legacyRow}, {"displayName", report.legacyName}};
        printJson(j);
    } else {
        for (const auto& s : report.steps)
            std::printf("%-16s %s%s\n", (s.step + ":").c_str(), s.ok ? "" : "FAILED: ", s.detail.c_str());
        std::printf("%s\n", report.ok()
                                ? (uninstall ? "The suite was removed." : "The suite is installed.")
                                : (uninstall ? "The removal did not complete." : "The installation did not complete."));
    }
    return report.ok() ? 0 : 1;
}

// The export name and argument count are checked before a Session is opened, so a mistyped call
// fails without touching the lab; the exit status is 0 whatever the export itself returns.
int cmdPcSetupAid(const std::string& lab, const std::string& exportName, const std::vector<std::string>& args,
                  const Common& c) {
    const auto table = exportTable();
    auto it = table.find(exportName);
    if (it == table.end()) {
        std::string names;
        // Joins the names with ", " in map order, e.g. "CheckServiceName, FindLegacyPlayers, ...".
        for (const auto& [name, e] : table) names += (names.empty() ? "" : ", ") + name;
        throw Failure("SetupAid has no export '" + exportName + "' (exports: " + names + ")");
    }
    if (args.size() != it->second.arguments)
        throw Failure(exportName + " takes " + std::to_string(it->second.arguments) + " argument(s): " + exportName +
                      (it->second.arguments ? " " : "") + it->second.usage);
    Session session(labPath(lab), c.trace, c.clock);
    // The export runs while the Session is open, and the registry is saved afterwards even when
    // the export reports a failure code.
    const nlohmann::json j = it->second.call(args);
    session.saveRegistry();
    if (c.json) {
        printJson(j);
    } else {
        // Every table entry stores an int under "result", so get<int> holds; row and displayName
        // appear only for FindLegacyPlayers when it found a player.
        std::printf("%s returned %d\n", exportName.c_str(), j["result"].get<int>());
        if (j.contains("row"))
            std::printf("row %d, display name \"%s\"\n", j["row"].get<int>(),
                        j["displayName"].get<std::string>().c_str());
    }
    return 0;
}

// Only reads the machine: unlike install and setupaid it saves no registry.
int cmdPcServices(const std::string& lab, const Common& c) {
    Session session(labPath(lab), c.trace, c.clock);
    const auto list = services::listServices(session.machine());
    if (c.json) {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& s : list)
            arr.push_back({{"name", s.name},
                           {"type", typeName(s.type)},
                           {"start", startName(s.start)},
                           {"state", s.state == SERVICE_RUNNING ? "running" : "stopped"},
                           {"imagePath", s.imagePath},
                           {"markedForDelete", s.markedForDelete}});
        printJson(nlohmann::json{{"services", arr}});
    } else {
        if (list.empty()) std::printf("no services\n");
        for (const auto& s : list)
            std::printf("%-12s %-18s %-9s %-8s %s\n", s.name.c_str(), typeName(s.type), startName(s.start),
                        s.state == SERVICE_RUNNING ? "running" : "stopped",
                        s.imagePath.empty() ? "(default image)" : s.imagePath.c_str());
    }
    return 0;
}

// Every sub-command binds --json to the same common.json, and the callbacks capture labPath,
// common and result by reference, so all three must outlive parsing and the callbacks; install and
// uninstall differ only in the bool they pass.
void addPcInstallCommands(CLI::App* pc, const std::string& labPath, Common& common, int& result) {
    auto* install = pc->add_subcommand(
        "install",
        "install the suite: remove an earlier player and old remnants, register the INF files, install "
        "the drivers, copy the programs and firmware, write the Params key and register the shell extension");
    install->add_flag("--json", common.json, "print one JSON object");
    install->callback([&] { result = cmdPcInstall(labPath, false, common); });
    auto* uninstall = pc->add_subcommand("uninstall", "remove the suite and the player's device and volume entries");
    uninstall->add_flag("--json", common.json, "print one JSON object");
    uninstall->callback([&] { result = cmdPcInstall(labPath, true, common); });
    // Static so that the storage CLI11 writes into outlives this function, since the setupaid
    // callback captures it by reference; every call of addPcInstallCommands shares these two
    // objects.
    static std::string exportName;
    static std::vector<std::string> exportArgs;
    auto* setupaid = pc->add_subcommand("setupaid",
                                        "call one export of the installer helper SetupAid as an "
                                        "installation script does, and print its result");
    setupaid->add_option("EXPORT", exportName, "RegisterInf, CheckServiceName, FindLegacyPlayers, ...")->required();
    setupaid->add_option("ARGS", exportArgs, "its arguments: texts and numbers");
    setupaid->add_flag("--json", common.json, "print one JSON object");
    setupaid->callback([&] { result = cmdPcSetupAid(labPath, exportName, exportArgs, common); });
    auto* svc = pc->add_subcommand("services", "the PC's services: type, start, state and image path");
    svc->add_flag("--json", common.json, "print one JSON object");
    svc->callback([&] { result = cmdPcServices(labPath, common); });
}

}  // namespace zq71
