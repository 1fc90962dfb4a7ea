// A PC with the player's software installed (the registry's Params key and the
// firmware files of the chip's built-in set in the install folder) and one or
// more simulated players on its USB driver, on the emulated clock.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devlib/params.h"
#include "formatter/fileset.h"
#include "fwimage/sample.h"
#include "platform/machine/machine.h"
#include "platform/win32/windows.h"
#include "platform/zu3diz/zu3diz.h"
#include "protocol/wire.h"
#include "sim/player.h"
#include "tests/support/fattools.h"
#include "tests/updater/fake_view.h"

namespace updatertest {

// The registry path that installPath mirrors under the temporary drive C; the two must name the
// same folder.
constexpr const char* kInstall = "C:\\Program Files\\Varneth\\ZQ-71";

class UpdaterTest : public ::testing::Test {
protected:
    // The registry starts with the install folder, a reserved-area value of 2048 and quick update
    // off; tests override single values afterwards.
    UpdaterTest() {
        machine_.setDriveC(drive_.path().string());
        machine_.setUser(user_);
        auto& reg = machine_.registry();
        reg.setString(hvmp3::kParamsPath, "Install Folder", kInstall);
        reg.setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, 2048);
        reg.setDword(hvmp3::kParamsPath, "DefaultQuickUpdate", 0);
    }
    // Detaches any players a test did not clear itself.
    ~UpdaterTest() override {
        for (auto& f : usb_) zu3diz::detach(machine_, *f);
    }

    std::filesystem::path installPath() const { return drive_.path() / "Program Files" / "Varneth" / "ZQ-71"; }

    // The sample firmware of the chip's built-in set, versions (1, k) and (2, 10 + k).
    void installFirmware(unsigned chip = 2610) {
        std::filesystem::create_directories(installPath());
        _BinaryFilesInformation set{};
        // For chip 2610, for example, file 3 gets seed 261003 and versions (1,3) and (2,13).
        // Player files hold 40000 bytes, Resource files 20000 and all others 5000. Format type 1
        // is written as S-record text and other types as raw bytes.
        SetDefaultBinaryFiles(chip == 2610 ? wire::kChipId2610 : wire::kChipId2600, &set);
        for (std::uint32_t k = 0; k < set.NumberOfBinaryFiles; ++k) {
            const fw::VersionPairs v{{1, std::uint16_t(k)}, {2, std::uint16_t(10 + k)}};
            const std::string role = set.FileDescription[k];
            const std::size_t bytes = role == "Player" ? 40000 : role == "Resource" ? 20000 : 5000;
            if (set.FileFormatType[k] == 1) {
                const std::string t = fw::MakeSampleSRecord(chip * 100 + k, bytes, v, '1');
                writeInstalled(set.FileName[k], std::vector<std::uint8_t>(t.begin(), t.end()));
            } else {
                writeInstalled(set.FileName[k], fw::MakeSampleRaw(chip * 100 + k, bytes, v));
            }
        }
    }
    void writeInstalled(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::filesystem::create_directories(installPath());
        // The file is replaced each time; an empty vector leaves an empty file.
        std::ofstream(installPath() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::vector<std::uint8_t> readInstalled(const std::string& name) {
        // A missing file gives an empty vector.
        std::ifstream in(installPath() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::shared_ptr<sim::Player> attach(sim::PlayerMode mode = sim::PlayerMode::Normal, unsigned sizeIndex = 7,
                                        unsigned chip = 2610) {
        sim::PlayerConfig c;
        c.chip = chip;
        c.mode = mode;
        auto p = std::shared_ptr<sim::Player>(sim::Player::makeFresh(sizeIndex, {}, c));
        players_.push_back(p);
        // Each player takes the USB index equal to its position, so usb_[k] and players_[k]
        // describe the same device.
        usb_.push_back(zu3diz::attach(machine_, p, int(usb_.size())));
        return p;
    }
    // The player changes mode and the USB driver offers it again under the link of that mode.
    void reattach(std::size_t index, sim::PlayerMode mode) {
        // The player is detached before its mode changes and comes back at the same index, so
        // later lookups by index still match.
        zu3diz::detach(machine_, *usb_[index]);
        players_[index]->setMode(mode);
        usb_[index] = zu3diz::attach(machine_, players_[index], int(index));
    }

    machine::Millis now() { return machine_.clock().now(); }

    fat::ScopedTempDir drive_;
    machine::Machine machine_;
    // Shared with the machine, so answers queued here reach the program's message boxes.
    std::shared_ptr<machine::ScriptedUser> user_ = std::make_shared<machine::ScriptedUser>();
    std::vector<std::shared_ptr<sim::Player>> players_;
    std::vector<std::shared_ptr<zu3diz::UsbFunction>> usb_;
    FakeView view_;
};

}  // namespace updatertest
