// zq71 player LAB show / set / fault: the player as hardware, from outside the
// emulated PC: its mode, battery and power, and the flash faults it suffers.
#include <cstdio>
#include <sstream>

#include "tools/zq71/commands.h"

namespace zq71 {

namespace {

// Fails with the lab's path when the folder is missing, and with the loader's own message when the
// flash image will not load. The image's path comes back through flash so that the caller saves to
// the same file.
std::unique_ptr<sim::Player> loadPlayer(const fs::path& root, fs::path* flash) {
    if (!fs::is_directory(root)) throw Failure("lab '" + root.string() + "' not found");
    *flash = root / "player" / "flash.nand";
    std::string error;
    auto player = sim::Player::load(flash->string(), &error);
    if (!player) throw Failure(error);
    return player;
}

// A failed save throws the saver's message.
void savePlayer(sim::Player& player, const fs::path& flash) {
    std::string error;
    if (!player.save(flash.string(), &error)) throw Failure(error);
}

// {3, 17, 40} gives "3,17,40", and an empty vector gives "", so the text report then shows a
// blank.
template <class T>
std::string joined(const std::vector<T>& items, const char* sep = ",") {
    std::ostringstream out;
    for (std::size_t i = 0; i < items.size(); ++i) out << (i ? sep : "") << items[i];
    return out.str();
}

}  // namespace

int cmdPlayerShow(const std::string& lab, const Common& c) {
    // The lock is taken before the flash is loaded and held until the command returns.
    LabLock lock(labPath(lab));
    fs::path flash;
    auto player = loadPlayer(labPath(lab), &flash);
    const sim::PlayerConfig cfg = player->config();
    auto& nand = player->nand();
    const auto g = nand.geometry();
    const auto counters = nand.counters();
    const auto& f = nand.faults();
    std::vector<std::string> flaky, flips;
    // Flaky programs print as block:page and read flips as block:page:byte:bit, the forms the
    // fault command echoes for --flaky and --read-flip.
    for (const auto& p : f.flakyPrograms()) flaky.push_back(std::to_string(p.block) + ":" + std::to_string(p.page));
    for (const auto& b : f.readBitFlips())
        flips.push_back(std::to_string(b.block) + ":" + std::to_string(b.page) + ":" + std::to_string(b.byte) + ":" +
                        std::to_string(b.bit));
    // cut is empty when no power cut is armed. With powerCutTears the cut falls during that
    // operation, and otherwise after it.
    const auto cut = f.operationsBeforePowerCut();
    const sim::BootState boot = player->bootState();
    const std::string refusal = player->lastRefusal();
    if (c.json) {
        printJson({{"chip", cfg.chip},
                   {"mode", sim::modeName(cfg.mode)},
                   {"battery", cfg.power == 0 ? "ok" : "low"},
                   {"powered", nand.powered()},
                   {"device_version", cfg.deviceVersion},
                   {"device_code_version", cfg.deviceCodeVersion},
                   {"boot_state", sim::bootStateName(boot)},
                   {"device_code_running", player->deviceCodeRunning()},
                   {"refused_load_images", player->refusedLoadImages()},
                   {"last_refused_load_image", refusal.empty() ? nlohmann::json(nullptr) : nlohmann::json(refusal)},
                   {"flash_serial", cfg.flashSerial},
                   {"blocks", g.blocks},
                   {"pages_per_block", g.pagesPerBlock},
                   {"factory_bad_blocks", nand.factoryBadBlocks()},
                   {"erase_failures", f.eraseFailures()},
                   {"program_failures", f.programFailures()},
                   {"flaky_programs", flaky},
                   {"read_flips", flips},
                   {"power_cut_after", cut ? nlohmann::json(*cut) : nlohmann::json(nullptr)},
                   {"power_cut_tears", cut && f.powerCutTears()},
                   {"reads", counters.reads},
                   {"programs", counters.programs},
                   {"erases", counters.erases}});
        return 0;
    }
    std::printf("chip:              %u\nmode:              %s\nbattery:           %s\npowered:           %s\n",
                cfg.chip, sim::modeName(cfg.mode), cfg.power == 0 ? "ok" : "low",
                nand.powered() ? "yes" : "no (power cut)");
    std::printf("device code:       %s (version 0x%X)\n", sim::bootStateName(boot), cfg.deviceCodeVersion);
    // Cast so that %llu matches whatever width the count has.
    std::printf("load images:       %llu refused%s%s\n", static_cast<unsigned long long>(player->refusedLoadImages()),
                refusal.empty() ? "" : ", the last because ", refusal.c_str());
    std::printf("flash serial:      %s\n", cfg.flashSerial.c_str());
    std::printf("flash:             %u blocks x %u pages\nfactory bad:       %s\n", g.blocks, g.pagesPerBlock,
                joined(nand.factoryBadBlocks()).c_str());
    std::printf("erase failures:    %s\nprogram failures:  %s\nflaky programs:    %s\nread bit flips:    %s\n",
                joined(f.eraseFailures()).c_str(), joined(f.programFailures()).c_str(), joined(flaky).c_str(),
                joined(flips).c_str());
    if (cut && f.powerCutTears())
        std::printf("power cut during:  operation %s (torn)\n", std::to_string(*cut).c_str());
    else
        std::printf("power cut after:   %s\n", cut ? std::to_string(*cut).c_str() : "-");
    std::printf("operations:        %llu reads, %llu programs, %llu erases\n",
                static_cast<unsigned long long>(counters.reads), static_cast<unsigned long long>(counters.programs),
                static_cast<unsigned long long>(counters.erases));
    return 0;
}

int cmdPlayerSet(const std::string& lab, const PlayerSettings& s) {
    LabLock lock(labPath(lab));
    fs::path flash;
    auto player = loadPlayer(labPath(lab), &flash);
    sim::PlayerConfig cfg = player->config();
    // The result is dereferenced unchecked, so s.mode must be a name parseMode knows.
    if (!s.mode.empty()) cfg.mode = *sim::parseMode(s.mode);
    // Any battery text other than "low" sets power 0.
    if (!s.battery.empty()) cfg.power = s.battery == "low" ? 1 : 0;
    if (s.deviceCodeVersion) cfg.deviceCodeVersion = *s.deviceCodeVersion;
    if (s.bootRom) {
        // Switched on without PLAY held: normal mode, whatever the mode before.
        if (s.mode == "recovery")
            throw Failure("--boot-rom switches the player on in normal mode; it cannot go with --mode recovery");
        // This overrides --mode, so "--mode normal" passes and only recovery is refused above.
        cfg.mode = sim::PlayerMode::Normal;
    }
    // setConfig sees the whole edited config at once. A refusal throws before savePlayer, so
    // nothing is written.
    if (!player->setConfig(cfg)) throw Failure("the player refuses these settings");
    // Power is restored and the boot ROM start runs only after the new config is in place.
    if (s.powerOn) player->nand().restorePower();
    if (s.bootRom) player->powerOnIntoBootRom();
    savePlayer(*player, flash);
    // The mode is read back from the player; the battery comes from cfg.
    std::printf("player: %s mode, battery %s, %s, %s\n", sim::modeName(player->mode()), cfg.power ? "low" : "ok",
                player->nand().powered() ? "powered" : "power cut", sim::bootStateName(player->bootState()));
    return 0;
}

int cmdPlayerFault(const std::string& lab, const FaultSettings& s) {
    LabLock lock(labPath(lab));
    fs::path flash;
    auto player = loadPlayer(labPath(lab), &flash);
    // Faults are edited in place on the loaded player and persist only through savePlayer at the
    // end.
    auto& faults = player->nand().faults();
    const auto g = player->nand().geometry();
    // The chip refuses a place outside it; the message names the field that is out.
    auto outside = [&](const std::string& item, std::uint32_t block, std::optional<std::uint32_t> page = {},
                       std::optional<std::uint32_t> byte = {}) {
        std::string why;
        if (block >= g.blocks)
            why =
                "block " + std::to_string(block) + " lies outside the flash (" + std::to_string(g.blocks) + " blocks)";
        else if (page && *page >= g.pagesPerBlock)
            why = "page " + std::to_string(*page) + " lies outside a block of " + std::to_string(g.pagesPerBlock) +
                  " pages";
        else if (byte && *byte >= sim::kNandPageBytes)
            why = "byte " + std::to_string(*byte) + " lies outside a page of " + std::to_string(sim::kNandPageBytes) +
                  " bytes (512 data, 16 spare)";
        else
            why = "the flash refuses it";
        throw Failure(item + ": " + why);
    };
    // --clear runs first, so one command can clear the old faults and set new ones.
    if (s.clear) faults.clear();
    // The first refused item throws before the save, so the items already applied in this command
    // are lost with it.
    for (auto b : s.eraseFail)
        if (!faults.setEraseFailure(b)) outside("--erase-fail " + std::to_string(b), b);
    for (auto b : s.programFail)
        if (!faults.setProgramFailure(b)) outside("--program-fail " + std::to_string(b), b);
    for (const auto& [b, p] : s.flaky)
        if (!faults.addFlakyProgram(b, p)) outside("--flaky " + std::to_string(b) + ":" + std::to_string(p), b, p);
    for (const auto& flip : s.flips)
        if (!faults.addReadBitFlip(flip))
            outside("--read-flip " + std::to_string(flip.block) + ":" + std::to_string(flip.page) + ":" +
                        std::to_string(flip.byte) + ":" + std::to_string(flip.bit),
                    flip.block, flip.page, flip.byte);
    // Arming a cut after an operation count is never refused; a cut during one can be.
    if (s.powerCutAfter) faults.cutPowerAfter(*s.powerCutAfter);
    if (s.powerCutDuring && !faults.cutPowerDuring(*s.powerCutDuring))
        throw Failure("--power-cut-during " + std::to_string(*s.powerCutDuring) + ": the flash refuses it");
    savePlayer(*player, flash);
    std::printf("player faults saved (zq71 player %s show lists them)\n", lab.c_str());
    return 0;
}

}  // namespace zq71
