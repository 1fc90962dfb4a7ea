// A machine with one simulated player attached through the USB driver: the
// starting point of every test that talks to the player.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "platform/machine/machine.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"

namespace testsupport {

struct PlayerOptions {
    unsigned sizeIndex = 7;
    std::vector<std::uint32_t> factoryBad;
    sim::PlayerConfig config;
    machine::Os os = machine::Os::WinXP;
};

class PlayerTest : public ::testing::Test {
protected:
    void attach(PlayerOptions o = {}) {
        machine_.setOs(o.os);
        player_ = std::shared_ptr<sim::Player>(sim::Player::makeFresh(o.sizeIndex, o.factoryBad, o.config));
        ASSERT_TRUE(player_);
        usb_ = zu3diz::attach(machine_, player_, 0);
    }
    machine::Machine& machine() { return machine_; }
    sim::Player& player() { return *player_; }
    zu3diz::UsbFunction& usb() { return *usb_; }
    machine::Millis now() { return machine_.clock().now(); }

    machine::Machine machine_;
    std::shared_ptr<sim::Player> player_;
    std::shared_ptr<zu3diz::UsbFunction> usb_;
};

}  // namespace testsupport
