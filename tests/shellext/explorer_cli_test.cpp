// Explorer's drive menu on a lab's PC, as `zq71 pc LAB menu` prints it and as
// a person uses it in `zq71 run LAB explorer`: the player's drive's Format
// runs the system's formatter, whose work fsck.fat then judges.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/fattools.h"

namespace {

// Runs the zq71 tool with ZQ71_CLOCK=emulated added to its environment and returns the exit status
// and the captured output from fat::runTool.
fat::ToolResult zq71(std::vector<std::string> args) {
    return fat::runTool(ZQ71_PATH, std::move(args), {"ZQ71_CLOCK=emulated"});
}

// Asks zq71 for one drive's context menu as JSON. A nonzero status records a failure but parsing
// still goes ahead; with exceptions turned off, unparsable output becomes a discarded value rather
// than a throw.
nlohmann::json menuOf(const std::string& lab, const std::string& drive) {
    auto r = zq71({"pc", lab, "menu", drive, "--json"});
    EXPECT_EQ(r.status, 0) << r.output;
    return nlohmann::json::parse(r.output, nullptr, false);
}

// Returns the first item whose "text" equals the given text exactly, including its & accelerator
// marker, or null when none matches. Items with no "text" key compare as the empty string.
const nlohmann::json* item(const nlohmann::json& menu, const std::string& text) {
    for (const auto& i : menu["items"])
        if (i.value("text", "") == text) return &i;
    return nullptr;
}

TEST(ExplorerOnLabs, XpPlayerDriveFormatRunsTheFormatter) {
    ASSERT_TRUE(fat::toolsAvailable());
    fat::ScopedTempDir dir;
    const std::string lab = dir.file("lab");
    // Set-up runs in order: init, then full-update, then plug. Each ASSERT stops the test at the
    // first step that fails, so later steps never run against a half-built lab.
    auto r = zq71({"lab", "init", lab, "--size-index", "3", "--link", "msc", "--os", "xp"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ((r = zq71({"device", lab, "full-update"})).status, 0) << r.output;
    ASSERT_EQ((r = zq71({"pc", lab, "plug"})).status, 0) << r.output;

    const auto e = menuOf(lab, "E:");
    const auto* format = item(e, "F&ormat...");
    ASSERT_TRUE(format) << e.dump();
    EXPECT_EQ((*format)["handler"], "droxhook");
    EXPECT_EQ((*format)["taken_over"], true);
    EXPECT_EQ((*format)["help"], "Formats the selected drive.");
    const auto* eject = item(e, "E&ject");
    ASSERT_TRUE(eject);
    EXPECT_TRUE((*eject)["handler"].is_null()) << "the NT family keeps Explorer's own Eject";
    EXPECT_EQ((*eject)["id"], 10);
    const auto c = menuOf(lab, "C:");
    // On the system drive every item must be left to Explorer: it passes either with no "handler"
    // key at all or with a null one.
    for (const auto& i : c["items"]) EXPECT_TRUE(!i.contains("handler") || i["handler"].is_null()) << i.dump();
    r = zq71({"pc", lab, "menu", "E:"});
    EXPECT_NE(r.output.find("droxhook (taken over)"), std::string::npos) << r.output;
    // An unrecognised --flags value must make the menu command fail rather than print anything.
    EXPECT_NE(zq71({"pc", lab, "menu", "E:", "--flags", "sideways"}).status, 0);

    const std::string transcript = dir.file("run.txt");
    // The --do script drives the dialog step by step, and each screen is written as a frame into
    // the transcript file that is searched below.
    r = zq71({"run", lab, "explorer", "--do",
              "rightclick drives E:; choose Format...; select 1004 E:; click Start; wait phase Complete; "
              "click Close",
              "--transcript", transcript});
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(transcript);
    const std::string frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The chosen menu entry appears in the transcript marked with > and followed by =4096.
    EXPECT_NE(frames.find(">\"F&ormat...\"=4096"), std::string::npos) << frames;
    EXPECT_NE(frames.find("\"Formats the selected drive.\""), std::string::npos);
    EXPECT_NE(frames.find("[HvUsbMscFormat]"), std::string::npos) << "the formatter opened in the same run";

    const std::string image = dir.file("volume.img");
    ASSERT_EQ((r = zq71({"player", lab, "export-volume", image})).status, 0) << r.output;
    // The volume is exported from the player's side and judged by fsck.fat, so the verdict
    // reflects what the formatter actually left on the medium.
    const fat::FsckVerdict verdict = fat::checkVolume(image);
    EXPECT_TRUE(verdict.clean) << verdict.output;
}

}  // namespace
