// zq71 pc LAB locate and release on labs whose player works as a USB
// mass-storage disk, on an NT-family and a Windows 98 PC.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fattools.h"

namespace {

// Runs the zq71 tool at ZQ71_PATH with the given arguments and ZQ71_CLOCK=emulated added to its
// environment, and hands back its exit status and output text.
fat::ToolResult zq71(std::vector<std::string> args) {
    return fat::runTool(ZQ71_PATH, std::move(args), {"ZQ71_CLOCK=emulated"});
}

// Records a failure unless the tool exited with 0, then parses its output. With no callback and
// exceptions turned off, malformed output yields a discarded value instead of a throw.
nlohmann::json json(const fat::ToolResult& r) {
    EXPECT_EQ(r.status, 0) << r.output;
    return nlohmann::json::parse(r.output, nullptr, false);
}

class LocateCliTest : public ::testing::Test {
protected:
    // A lab whose player boots as a disk, plugged into the PC.
    void pluggedLab(const std::string& os) {
        // The three steps must run in this order: create the lab at size index 4 with an msc link
        // and the given OS, give the device a full update, then plug it into the PC. Each step
        // stops at the first non-zero status and prints the tool's output.
        auto r = zq71({"lab", "init", lab(), "--size-index", "4", "--link", "msc", "--os", os});
        ASSERT_EQ(r.status, 0) << r.output;
        r = zq71({"device", lab(), "full-update"});
        ASSERT_EQ(r.status, 0) << r.output;
        r = zq71({"pc", lab(), "plug"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // The lab is the file "lab" inside this fixture's temporary directory, so every test starts
    // from a fresh lab.
    std::string lab() { return dir_.file("lab"); }
    fat::ScopedTempDir dir_;
};

TEST_F(LocateCliTest, NtLabLocatesByPassThroughAndReleasesTheVolume) {
    pluggedLab("xp");
    // Forcing the spti way must find exactly one drive: the player as E: on adapter 0.
    auto j = json(zq71({"pc", lab(), "locate", "--way", "spti", "--json"}));
    ASSERT_EQ(j["drives"].size(), 1u) << j.dump();
    EXPECT_EQ(j["drives"][0]["drive"], "E:");
    EXPECT_EQ(j["drives"][0]["adapter"], 0);
    // Bytes 36 through 42 are seven bytes. At three characters each, less one because the last
    // byte has no trailing character, that gives 7 * 3 - 1 = 20.
    EXPECT_EQ(j["drives"][0]["inquiry_36_42"].get<std::string>().size(), 7u * 3 - 1);

    // The programs' own choice: the product-id way with rights, the registry
    // way without; neither takes the mass-storage player for a miniport volume.
    for (const auto& [user, way] : {std::pair{false, "product-id"}, {true, "registry"}}) {
        // Run once as administrator, where the product-id way is expected, and once with --user,
        // where the registry way is expected. Neither run may report the player as found.
        std::vector<std::string> args{"pc", lab(), "locate", "--json"};
        if (user) args.push_back("--user");
        j = json(zq71(args));
        EXPECT_EQ(j["way"], way);
        EXPECT_EQ(j["administrator"], !user);
        EXPECT_EQ(j["found"], false);
        // Ten slots are listed even though nothing was found; the first one shows the "?:" letter
        // and unit 255.
        ASSERT_EQ(j["slots"].size(), 10u);
        EXPECT_EQ(j["slots"][0]["drive"], "?:");
        EXPECT_EQ(j["slots"][0]["unit"], 255);
    }

    // The drive may be given in lower case; the reply always spells it "E:".
    j = json(zq71({"pc", lab(), "release", "e:", "--json"}));
    EXPECT_EQ(j["drive"], "E:");
    EXPECT_EQ(j["family"], "nt");
    EXPECT_EQ(j["free"], true);
    // Without rights the volume cannot be opened: not released.
    auto r = zq71({"pc", lab(), "release", "E:", "--user"});
    // A release that fails exits with 3. The usage errors in ClearErrors exit with 1 instead.
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("E: not released"), std::string::npos) << r.output;
}

TEST_F(LocateCliTest, Win98LabLocatesThroughAspiAndTheRegistryLetters) {
    pluggedLab("98");
    // On the 98 lab the player sits on adapter 1, because adapter 0 belongs to the CD-ROM drive.
    auto j = json(zq71({"pc", lab(), "locate", "--way", "aspi", "--json"}));
    ASSERT_EQ(j["drives"].size(), 1u) << j.dump();
    EXPECT_EQ(j["drives"][0]["drive"], "E:");
    EXPECT_EQ(j["drives"][0]["adapter"], 1);  // 0 is the CD-ROM drive's
    j = json(zq71({"pc", lab(), "locate", "--json"}));
    // Without --way, the 98 lab picks setupapi, unlike the NT lab's product-id and registry
    // choices.
    EXPECT_EQ(j["way"], "setupapi");
    j = json(zq71({"pc", lab(), "release", "E:", "--json"}));
    EXPECT_EQ(j["family"], "9x");
    EXPECT_EQ(j["free"], true);
}

TEST_F(LocateCliTest, ClearErrors) {
    pluggedLab("xp");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } const cases[] = {
        {{"locate", "--way", "scsi"}, "--way 'scsi': use product-id, registry, setupapi, spti or aspi"},
        {{"release", "E:\\"}, "'E:\\' is not a drive such as E:"},
        {{"release", "Q:"}, "Q: is no removable drive of the lab's PC"},
        {{"release", "C"}, "C: is no removable drive"},
    };
    // Every case is run as "pc <lab> ..." and must exit with 1 and print its message somewhere in
    // the output.
    for (const auto& c : cases) {
        std::vector<std::string> args{"pc", lab()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = zq71(args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // --help is not an error: it exits with 0 and names the --way option.
    const auto help = zq71({"pc", lab(), "locate", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--way"), std::string::npos);
}

}  // namespace
