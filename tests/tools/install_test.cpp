// zq71 lab init --bare/--legacy and pc install/uninstall: the suite installed
// onto a lab's PC, the player brought up through the installed driver, and a
// removal that leaves the PC as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/support/fattools.h"

namespace {

namespace fs = std::filesystem;

// Runs the tool with ZQ71_CLOCK=emulated as its only extra environment entry and hands back its
// exit status and output; every call in this file goes through here.
fat::ToolResult zq71(std::vector<std::string> args) {
    return fat::runTool(ZQ71_PATH, std::move(args), {"ZQ71_CLOCK=emulated"});
}

// Reads the whole file as bytes; a file that cannot be opened leaves the stream failed, the
// iterator range is empty and the result is an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The registry file as its keys: "[path]" -> the lines of its values.
std::map<std::string, std::set<std::string>> keysOf(const fs::path& regFile) {
    // Each key maps to a set, so the comparison later ignores the order of values and any
    // duplicate lines under one key.
    std::map<std::string, std::set<std::string>> out;
    std::istringstream in(slurp(regFile));
    std::string line, key;
    while (std::getline(in, line)) {
        // Drops a trailing CR so a file written with CRLF line ends parses to the same keys and
        // values as one with LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line of more than two characters that opens with '[' starts a new key; out[key]
        // creates it with an empty set, so a key with no values still counts as present.
        if (line.size() > 2 && line.front() == '[') {
            key = line;
            out[key];
        } else if (!line.empty() && !key.empty() && line.rfind("REGEDIT4", 0) != 0) {
            // Lines before the first key and the REGEDIT4 header line are never stored as values.
            out[key].insert(line);
        }
    }
    return out;
}

// Every file and folder of drive C:.
std::set<std::string> filesOf(const fs::path& driveC) {
    // Paths are relative to drive_c in generic form with '/', and folders carry a trailing '/', so
    // a file and a folder of the same name stay distinct entries.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(driveC))
        out.insert(fs::relative(e.path(), driveC).generic_string() + (e.is_directory() ? "/" : ""));
    return out;
}

nlohmann::json json(const fat::ToolResult& r) {
    // Parses from the first '{' so text printed before the object is skipped; with no '{' the
    // whole output is parsed, and a parse failure gives a discarded value instead of throwing,
    // which the is_object() check below catches.
    const auto start = r.output.find('{');
    return nlohmann::json::parse(r.output.substr(start == std::string::npos ? 0 : start), nullptr, false);
}

// The parameter is the name given to --os when the lab is initialised.
class InstallTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!fat::toolsAvailable()) GTEST_SKIP() << "the FAT tools are needed";
    }
    std::string lab() const { return (dir_.path() / "lab").string(); }
    fat::ScopedTempDir dir_;
};

// What Windows keeps of a device it has seen: its mounted-device entries, and
// the INF files copied into its store.
bool keptByWindows(const std::string& what) {
    // Matches registry keys by substring and drive C: paths by prefix; what matches is left out of
    // the before/after comparison, since it is expected to remain after uninstall.
    return what.find("MountedDevices") != std::string::npos || what.rfind("WINDOWS/inf/oem", 0) == 0;
}

TEST_P(InstallTest, InstallBringsThePlayerUpAndUninstallLeavesThePcAsItWas) {
    auto r = zq71({"lab", "init", lab(), "--bare", "--os", GetParam(), "--size-index", "7"});
    ASSERT_EQ(r.status, 0) << r.output;
    const fs::path root = lab();
    const auto bareKeys = keysOf(root / "registry.reg");
    const auto bareFiles = filesOf(root / "drive_c");
    // A bare lab starts without the suite's Params key, so its presence after install cannot come
    // from init.
    EXPECT_EQ(bareKeys.count("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params]"), 0u);

    // Without the suite the player is no drive.
    r = zq71({"pc", lab(), "plug"});
    // Plugging fails without the suite, yet the unplug that follows must still succeed so the
    // later plug starts from an unplugged player.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("install the suite"), std::string::npos) << r.output;
    ASSERT_EQ(zq71({"pc", lab(), "unplug"}).status, 0);

    r = zq71({"pc", lab(), "install", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto report = json(r);
    ASSERT_TRUE(report.is_object()) << r.output;
    EXPECT_TRUE(report["ok"].get<bool>());
    // A bare lab holds no earlier player, so install reports none to remove.
    EXPECT_TRUE(report["earlierPlayer"].is_null());
    EXPECT_TRUE(fs::exists(root / "drive_c/Program Files/Varneth/ZQ-71/HvMp3Upgrade.exe"));

    // The player gets a volume before it is plugged, so the drive listing can show it.
    ASSERT_EQ(zq71({"device", lab(), "quick-format"}).status, 0);
    r = zq71({"pc", lab(), "plug"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = zq71({"pc", lab(), "drives", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ZQ-71"), std::string::npos) << r.output;
    // The steps given to --do are separated by ';' and run in order; the updater must then end
    // with status 0.
    r = zq71({"run", lab(), "HvMp3Upgrade", "--do",
              "answer OK; wait Start is enabled; click Start; answer OK; wait 1013 Complete; click Close"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Unplugged before uninstall, so uninstall runs with no attached player.
    ASSERT_EQ(zq71({"pc", lab(), "unplug"}).status, 0);

    r = zq71({"pc", lab(), "uninstall"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto afterKeys = keysOf(root / "registry.reg");
    // Every key left after uninstall, apart from those Windows keeps, must have been in the bare
    // lab with exactly the same values; the loop below then checks that no bare key went missing.
    for (const auto& [key, values] : afterKeys) {
        if (keptByWindows(key)) continue;
        auto it = bareKeys.find(key);
        ASSERT_NE(it, bareKeys.end()) << "left behind: " << key;
        EXPECT_EQ(values, it->second) << key;
    }
    for (const auto& [key, values] : bareKeys) EXPECT_TRUE(afterKeys.count(key)) << "removed: " << key;
    const auto afterFiles = filesOf(root / "drive_c");
    // The same two-way comparison for files and folders; only leftovers are exempted, a removed
    // bare file always fails.
    for (const auto& f : afterFiles) {
        if (!keptByWindows(f)) {
            EXPECT_TRUE(bareFiles.count(f)) << "left behind: " << f;
        }
    }
    for (const auto& f : bareFiles) EXPECT_TRUE(afterFiles.count(f)) << "removed: " << f;
}

// Each InstallTest case runs once for "xp" and once for "98".
INSTANTIATE_TEST_SUITE_P(Os, InstallTest, ::testing::Values("xp", "98"));

// Reuses the fixture's tool check and lab path; its tests never call GetParam.
class LegacyLabTest : public InstallTest {};

TEST_F(LegacyLabTest, InstallRemovesTheFirstEarlierPlayerOfTheTable) {
    // Rows 9 (Vantoric VT-Sonic2) and 2 (Brevimar BV-200): row 2 comes first in the table.
    auto r = zq71({"lab", "init", lab(), "--legacy", "9,2", "--os", "xp"});
    ASSERT_EQ(r.status, 0) << r.output;
    const fs::path root = lab();
    r = zq71({"pc", lab(), "setupaid", "FindLegacyPlayers", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    // FindLegacyPlayers picks row 2 even though 9 is given first on the command line.
    EXPECT_EQ(json(r)["row"], 2);
    r = zq71({"pc", lab(), "install", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto report = json(r);
    EXPECT_EQ(report["earlierPlayer"]["row"], 2);
    EXPECT_EQ(report["earlierPlayer"]["displayName"], "Brevimar BV-200 Digital Audio Player");

    // The registry file is searched as one string, so each entry below may match anywhere in it,
    // in a key or in a value.
    const std::string reg = slurp(root / "registry.reg");
    for (const char* gone :
         {"{3FD91FC1-489A-43B0-B8C7-B837CEFC3058}", "{C985122D-2257-4143-BA8C-2F5EB911C82B}", "SOFTWARE\\Brevimar",
          "BV-200#ven_0c7d", "Enum\\BV-200\\VEN", "Pid_2600\\2&2600", "Start Menu\\Programs\\Brevimar BV-200"})
        EXPECT_EQ(reg.find(gone), std::string::npos) << gone;
    EXPECT_FALSE(fs::exists(root / "drive_c/Program Files/Brevimar"));
    EXPECT_FALSE(fs::exists(root / "drive_c/Documents and Settings/All Users/Start Menu/Programs/Brevimar BV-200"));
    // The other row keeps its own entries; its class keys went with every row's.
    for (const char* kept : {"{0FC36758-DA68-4F00-A568-3DA298B997EE}", "SOFTWARE\\Vantoric", "VT-Sonic2#ven_0c7d",
                             "Pid_2600\\9&2600", "Enum\\VT-Sonic2\\VEN_0C7D&DEV_2600"})
        EXPECT_NE(reg.find(kept), std::string::npos) << kept;
    EXPECT_EQ(reg.find("Control\\Class\\{A4684FD0-7FDB-43D2-B1FB-8ED04FE33C08}"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "drive_c/Program Files/Vantoric/VT-Sonic2"));

    r = zq71({"pc", lab(), "services"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("hvscsi"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("zu3diz"), std::string::npos) << r.output;
    // std::string::find is case-sensitive: the lowercase name must appear, while "Hvscsi" with a
    // capital and a trailing space must not.
    EXPECT_EQ(r.output.find("Hvscsi "), std::string::npos) << r.output;  // the earlier player's service went
}

// setupaid calls one export by name with the given arguments; an unknown name, a wrong argument
// count and a legacy row outside the table must each fail with their message.
TEST_F(LegacyLabTest, SetupAidCallsOneExport) {
    ASSERT_EQ(zq71({"lab", "init", lab(), "--bare"}).status, 0);
    auto r = zq71({"pc", lab(), "setupaid", "CheckServiceName", "hvscsi", "--trace"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("CheckServiceName returned 0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Service not found"), std::string::npos) << r.output;
    r = zq71({"pc", lab(), "setupaid", "NoSuchExport"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("no export 'NoSuchExport'"), std::string::npos) << r.output;
    r = zq71({"pc", lab(), "setupaid", "RegisterInf", "C:\\"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("takes 2 argument(s)"), std::string::npos) << r.output;
    // A separate lab folder, since lab() already holds an initialised lab.
    r = zq71({"lab", "init", (dir_.path() / "x").string(), "--legacy", "38"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("outside the table"), std::string::npos) << r.output;
}

}  // namespace
