// A PC with a drive C: in a scratch folder, for the installation stand-ins.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/machine.h"
#include "platform/win32/module_files.h"
#include "tests/support/fattools.h"

namespace win32test {

class PcTest : public ::testing::Test {
protected:
    // The machine runs on a virtual clock and starts in the XP family unless a subclass passes
    // another.
    explicit PcTest(machine::Os os = machine::Os::WinXP) : machine_(machine::Clock::Mode::Virtual, os) {
        machine_.setDriveC(drive_.path().string());
        // Folders of the XP, 9x and 2000 families are all created, so a test can switch family
        // midway and still find its folders.
        for (const char* dir :
             {"WINDOWS/system32/drivers", "WINDOWS/SYSTEM/IOSUBSYS", "WINNT/system32/drivers", "Program Files"})
            std::filesystem::create_directories(drive_.path() / dir);
    }
    // Writes a file of drive C: ("WINDOWS/system32/x.dll").
    void put(const std::string& relative, const std::string& text) {
        const auto p = drive_.path() / relative;
        std::filesystem::create_directories(p.parent_path());
        // Binary mode, so the text reaches the file byte for byte with its "\r\n" kept.
        std::ofstream(p, std::ios::binary) << text;
    }
    void putModule(const std::string& relative, const std::string& module) {
        // The file's content names the module, independently of the file's own name.
        put(relative, win32::moduleFileText(module));
    }
    bool exists(const std::string& relative) const { return std::filesystem::exists(drive_.path() / relative); }

    // drive_ is declared before machine_, so the machine is destroyed first and the scratch folder
    // is removed after it.
    fat::ScopedTempDir drive_;
    machine::Machine machine_;
};

}  // namespace win32test
