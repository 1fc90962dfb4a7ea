// A PC for the installer helper: drive C: in a scratch folder, a registry
// with Windows' own keys, and the debugger output it wrote.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "installhelper/SetupAid.h"
#include "installhelper/setupaid_internal.h"
#include "platform/machine/machine.h"
#include "platform/win32/module_files.h"
#include "tests/support/fattools.h"

namespace setupaidtest {

// Every prefix ends in a backslash, so tests append subkey names directly.
inline const std::string kHklm = "HKEY_LOCAL_MACHINE\\";
inline const std::string kNtEnum = kHklm + "SYSTEM\\CurrentControlSet\\Enum\\";
inline const std::string kNtClass = kHklm + "SYSTEM\\CurrentControlSet\\Control\\Class\\";
// The 9x class root lives under Services\Class with "System" spelled as shown, unlike the NT root
// kNtClass.
inline const std::string k9xClass = kHklm + "System\\CurrentControlSet\\Services\\Class\\";
inline const std::string kServices = kHklm + "SYSTEM\\CurrentControlSet\\Services\\";

class SetupAidTest : public ::testing::Test {
protected:
    // The machine runs on a virtual clock, and drive C maps to the scratch folder. The constructor
    // makes the folders the helper writes into before any test runs.
    explicit SetupAidTest(machine::Os os = machine::Os::WinXP) : machine_(machine::Clock::Mode::Virtual, os) {
        machine_.setDriveC(drive_.path().string());
        for (const char* dir : {"WINDOWS/system32/drivers", "WINDOWS/inf", "WINDOWS/SYSTEM/IOSUBSYS", "setup"})
            std::filesystem::create_directories(drive_.path() / dir);
    }
    machine::Registry& reg() { return machine_.registry(); }
    void put(const std::string& relative, const std::string& text) {
        const auto p = drive_.path() / relative;
        std::filesystem::create_directories(p.parent_path());
        // Binary mode keeps CRLF line ends byte for byte.
        std::ofstream(p, std::ios::binary) << text;
    }
    bool exists(const std::string& relative) const { return std::filesystem::exists(drive_.path() / relative); }
    // Every debugger line so far, joined.
    std::string trace() {
        std::string all;
        for (const auto& l : machine_.debugLines()) all += l;
        return all;
    }
    // A multi-string of ids.
    static machine::RegValue ids(std::initializer_list<std::string> list) {
        std::vector<std::uint8_t> d;
        for (const auto& s : list) {
            d.insert(d.end(), s.begin(), s.end());
            d.push_back(0);
        }
        d.push_back(0);
        return {machine::kRegMultiSz, d};
    }

    // Members are destroyed in reverse order, so machine_ goes before the scratch folder is
    // removed.
    fat::ScopedTempDir drive_;
    machine::Machine machine_;
};

}  // namespace setupaidtest
