// zq71 as a person or a script uses it: the real program, run on labs in
// temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/fattools.h"

namespace {

namespace fs = std::filesystem;

fat::ToolResult zq71(std::vector<std::string> args) { return fat::runTool(ZQ71_PATH, std::move(args)); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Zq71 : public ::testing::Test {
protected:
    std::string lab(const std::string& name = "lab") { return dir_.file(name); }
    void init(std::vector<std::string> extra = {}, const std::string& name = "lab") {
        std::vector<std::string> args = {"lab", "init", lab(name), "--size-index", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = zq71(args);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    nlohmann::json json(std::vector<std::string> args) {
        auto r = zq71(args);
        EXPECT_EQ(r.status, 0) << r.output;
        return nlohmann::json::parse(r.output, nullptr, false);
    }
    fat::ScopedTempDir dir_;
};

TEST_F(Zq71, InfoOfANewLab) {
    init({"--chip", "2600", "--os", "98"});
    auto j = json({"device", lab(), "info", "--json"});
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["chip"], "2600");
    EXPECT_EQ(j["flash_size_index"], 3);
    EXPECT_EQ(j["power"], 0);
    EXPECT_EQ(j["device_code_version"], 0x101);
}

TEST_F(Zq71, LabLayoutOnDisk) {
    init({"--file-set", "registry", "--bad-blocks", "0,5"});
    const fs::path root = lab();
    // 1024 blocks x 16 pages x 528 bytes, factory bad blocks all zero.
    EXPECT_EQ(fs::file_size(root / "player" / "flash.nand"), 1024u * 16 * 528);
    const std::string flash = slurp(root / "player" / "flash.nand");
    EXPECT_EQ(flash[5 * 16 * 528 + 100], '\0');
    EXPECT_EQ(static_cast<unsigned char>(flash[1 * 16 * 528]), 0xFF);
    const std::string reg = slurp(root / "registry.reg");
    EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params\\2610]"), std::string::npos);
    EXPECT_NE(reg.find("\"TotalKiloBytesReserved\"=dword:00000800"), std::string::npos);
    const fs::path install = root / "drive_c" / "Program Files" / "Varneth" / "ZQ-71";
    for (const char* f : {"Booty_2610.s", "Droxsys_2610.s", "usbmsc.s", "resource_2610.bin", "dcc_2610.s"})
        EXPECT_TRUE(fs::exists(install / f)) << f;
    const std::string resource = slurp(install / "resource_2610.bin");
    EXPECT_EQ(resource.substr(resource.size() - 15, 7), "Version");
    // The sample S-records are well-formed for an independent reader.
    auto r = fat::runTool("srec_cat", {(install / "Droxsys_2610.s").string(), "-motorola", "-o", "/dev/null", "-binary"});
    if (r.status != -1) {
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

TEST_F(Zq71, TraceShowsTheDebuggerOutput) {
    init();
    auto r = zq71({"--trace", "device", lab(), "info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("Smartmedia DCC Version: 101"), std::string::npos) << r.output;
}

TEST_F(Zq71, BadInputIsNamedAndChangesNothing) {
    init();
    const fs::path truncated = lab("truncated"), broken = lab("broken");
    fs::copy(lab(), truncated, fs::copy_options::recursive);
    fs::copy(lab(), broken, fs::copy_options::recursive);
    fs::resize_file(truncated / "player" / "flash.nand", 1000);
    { std::ofstream(broken / "registry.reg", std::ios::app) << "\"orphan\"=dword:zz\r\n"; }
    const std::string brokenReg = slurp(broken / "registry.reg");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string mentions;
    } cases[] = {
        {{"device", lab("missing"), "info"}, 1, "missing"},
        {{"device", truncated.string(), "info"}, 1, "flash.nand"},
        {{"device", broken.string(), "info"}, 1, "registry.reg', line"},
        {{"device", lab(), "frobnicate"}, 2, "subcommand"},
        {{"lab", "init", lab()}, 1, "already exists"},
        {{"lab", "init", lab("x"), "--size-index", "99"}, 2, "size-index"},
        {{"lab", "init", lab("x"), "--bad-blocks", "4,zz"}, 1, "zz"},
        {{"lab", "init", lab("x"), "--size-index", "3", "--bad-blocks", "1024"}, 1, "outside the flash"},
        {{"firmware", "inspect", lab("none.s")}, 2, "none.s"},
    };
    for (const Case& c : cases) {
        auto r = zq71(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.output;
        EXPECT_NE(r.output.find(c.mentions), std::string::npos) << c.args[0] << " " << c.args[1] << ": " << r.output;
    }
    EXPECT_EQ(fs::file_size(truncated / "player" / "flash.nand"), 1000u);
    EXPECT_EQ(slurp(broken / "registry.reg"), brokenReg);
    EXPECT_FALSE(fs::exists(lab("x")));
    for (auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Zq71, EverySubcommandHasHelp) {
    const std::vector<std::vector<std::string>> commands = {
        {"lab", "init"},       {"device", "L", "info"},          {"device", "L", "scan"},
        {"device", "L", "full-update"}, {"player", "L", "export-volume"}, {"firmware", "inspect"},
        {"firmware", "image"}};
    for (auto args : commands) {
        args.push_back("--help");
        auto r = zq71(args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Usage"), std::string::npos);
    }
    auto r = zq71({"player", "L", "export-volume", "--help"});
    EXPECT_NE(r.output.find("starts at the partition boot record"), std::string::npos);
}

}  // namespace
