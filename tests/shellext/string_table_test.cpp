// The extension's strings live twice: as the emulated PC's table and as the
// Windows build's resource script. Both must say the same.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "shellext/strings.h"

namespace {

// The STRINGTABLE entries of a resource script: id and text, escapes undone.
std::map<UINT, std::string> readStringTable(const std::string& path) {
    std::ifstream in(path);
    std::map<UINT, std::string> table;
    const std::regex entry(R"re(^\s*(\d+)\s+"((?:[^"\\]|\\.)*)"\s*$)re");
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, m, entry)) continue;
        std::string text;
        const std::string raw = m[2];
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                const char c = raw[++i];
                text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            } else {
                text += raw[i];
            }
        }
        table[static_cast<UINT>(std::stoul(m[1]))] = text;
    }
    return table;
}

TEST(DroxhookStrings, TheWindowsResourceScriptSaysWhatTheTableSays) {
    const std::map<UINT, std::string> script = readStringTable(DROXHOOK_RC_PATH);
    ASSERT_EQ(script.size(), kDroxhookResources.strings.size());
    for (const ui::StringEntry& s : kDroxhookResources.strings) {
        ASSERT_TRUE(script.count(s.id)) << "id " << s.id;
        EXPECT_EQ(script.at(s.id), s.text) << "id " << s.id;
    }
}

}  // namespace
