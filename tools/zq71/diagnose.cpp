// zq71 device LAB diagnose. The lab is opened twice, each time without saving:
// once as the device library sees the player (versions, system area) with its
// FAT volume read straight from the flash, once as the PC sees it (plugged in,
// drive letter, whether it comes up as a disk). The checks run in the order a
// person must act: power, mode, battery, firmware, disk, volume, cable.
#include "tools/zq71/diagnose.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "labtools/logical_map.h"
#include "sim/nand.h"
#include "tools/zq71/cmd_pc.h"

namespace zq71 {

namespace {

// Little-endian fields of on-disk records: le32 joins two 16-bit halves, low half first.
std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// The FAT volume of the flash: a master boot record naming a partition whose boot
// record is a FAT12/16 one, and "clean" when its two FAT copies agree (a copy cut
// short between them leaves them different).
void readVolume(sim::Nand& nand, Diagnosis* d) {
    labtools::ChipPages<sim::Nand> pages(nand);
    labtools::LogicalMap map;
    std::string error;
    // Without a map from logical sectors to flash pages nothing of the volume can be read; the
    // mapper's error becomes the volume problem.
    if (!labtools::mapLogicalBlocks(pages, &map, &error)) {
        d->volumeProblem = error;
        return;
    }
    std::array<std::uint8_t, 512> s{};
    labtools::SectorRead how;
    auto read = [&](std::uint64_t sector, std::array<std::uint8_t, 512>& out) {
        return labtools::readLogicalSector(pages, map, sector, out, &how, &error);
    };
    if (!read(0, s)) {
        d->volumeProblem = error;
        return;
    }
    // The 0x55 0xAA signature ends both the master boot record and the partition's boot record.
    if (s[510] != 0x55 || s[511] != 0xAA) {
        d->volumeProblem = "no master boot record";
        return;
    }
    // Offset 454 is the starting sector of the first partition entry (the table begins at 446, and
    // the start lies 8 bytes into an entry); only that first partition is examined.
    const std::uint64_t start = le32(&s[454]);
    std::array<std::uint8_t, 512> boot{};
    if (!read(start, boot)) {
        d->volumeProblem = error;
        return;
    }
    // The FAT12/16 boot record carries its file system label at offset 54; only the first five
    // characters are compared, so "FAT16   " matches.
    const std::string type(reinterpret_cast<const char*>(&boot[54]), 5);
    if (boot[510] != 0x55 || boot[511] != 0xAA || (type != "FAT12" && type != "FAT16")) {
        d->volumeProblem = "no FAT file system in the partition";
        return;
    }
    d->volume = true;
    d->fileSystem = type;
    // Boot parameter block fields: reserved sectors before the first FAT, number of FAT copies,
    // and sectors per FAT.
    const std::uint32_t reserved = le16(&boot[14]), copies = boot[16], perFat = le16(&boot[22]);
    d->volumeClean = true;
    // With fewer than two copies there is nothing to compare, and the volume counts as clean.
    if (copies < 2) return;
    std::array<std::uint8_t, 512> a{}, b{};
    // Sector k of the first copy is compared with sector k of the second; e.g. reserved 1, perFat
    // 9: start+1..start+9 against start+10..start+18. The loop stops at the first difference, and
    // an unreadable sector also counts as unclean.
    for (std::uint32_t k = 0; k < perFat && d->volumeClean; ++k) {
        if (!read(start + reserved + k, a) || !read(start + reserved + perFat + k, b) || a != b) d->volumeClean = false;
    }
}

// Trims versionText's leading spaces ("  2.010" becomes "2.010"), and a pair of zeros gives an
// empty string, so a player without that file compares unequal to a folder that has it.
std::string versionOrEmpty(const _VERSION_PAIR& v) {
    if (v.First == 0 && v.Second == 0) return {};
    std::string t = versionText(v);
    return t.substr(t.find_first_not_of(' '));
}

void readDevice(const std::string& lab, const Common& c, Diagnosis* d) {
    // The virtual clock, whatever the command's clock mode, so that no wall-clock flash latency is
    // added to these reads.
    Session s(labPath(lab), c.trace, machine::Clock::Mode::Virtual);
    sim::Player& p = s.player();
    const sim::PlayerConfig cfg = p.config();
    d->mode = sim::modeName(p.mode());
    // A power setting of zero is the only one read as "ok"; any other value is "low".
    d->battery = cfg.power == 0 ? "ok" : "low";
    d->powered = p.nand().powered();
    d->bootState = sim::bootStateName(p.bootState());
    d->deviceCodeVersion = cfg.deviceCodeVersion;
    // With its power cut nothing else is read, and the verdict stops at its first check anyway.
    if (!d->powered) return;
    // In mass-storage mode `answered` stays false, so the verdict skips every check that needs the
    // library.
    if (p.mode() == sim::PlayerMode::MassStorage) {
        // Its disk firmware runs: the library cannot reach it, the PC's view says the rest.
        readVolume(p.nand(), d);
        return;
    }
    // Recovery and any other mode stop here with no volume read, leaving `volume` false.
    if (p.mode() != sim::PlayerMode::Normal) return;
    readVolume(p.nand(), d);
    // A Failure from reading the versions is kept as text in deviceStatus with `answered` left
    // false, so the verdict reports it as the player not answering.
    try {
        const VersionReading v = readVersions(s);
        d->answered = true;
        d->deviceStatus = ProgramMediaStatusName(v.device);
        d->fileStatus = ProgramMediaStatusName(v.file);
        for (std::uint32_t k = 0; k < v.files.NumberOfBinaryFiles; ++k)
            d->files.push_back({v.files.FileDescription[k], versionOrEmpty(v.files.DeviceVersion[k]),
                                versionOrEmpty(v.files.FileVersion[k])});
    } catch (const Failure& e) {
        d->deviceStatus = e.what();
    }
}

void readPc(const std::string& lab, const Common& c, Diagnosis* d) {
    // A copy of the options with the virtual clock, as the device view uses.
    Common quiet = c;
    quiet.clock = machine::Clock::Mode::Virtual;
    PcSession pc(lab, quiet, true);
    d->link = pc.link();
    d->plugged = pc.plugged();
    // Plugged in, the problem is whatever went wrong at its arrival; unplugged, it is what a probe
    // of the link finds.
    d->diskProblem = d->plugged ? pc.arrivalProblem() : pc.probe();
    if (d->plugged) d->letter = pc.letter();
    pc.shutdown();
}

// The note of a fix after which the player's state is worth a new look.
constexpr const char* kAgain = "then diagnose again";

// Checks run in a fixed order and the first one that fails sets the verdict; `set` returns
// nothing, so `return set(...)` both records it and ends. When every check passes, `problem` stays
// empty and the player is ready.
void verdict(Diagnosis* d) {
    const std::string lab = hintLab();
    auto set = [&](std::string problem, std::vector<std::string> fix, std::string note = {}) {
        d->problem = std::move(problem);
        d->fix = std::move(fix);
        d->note = std::move(note);
    };
    if (!d->powered)
        return set("the player lost its power in the middle of a flash operation",
                   {"zq71 player " + lab + " set --power-on"}, kAgain);
    if (d->mode == "recovery")
        return set(
            "the player is in recovery mode (switched on with PLAY held), where the device commands cannot "
            "reach its flash",
            {"zq71 player " + lab + " set --mode normal"}, kAgain);
    // Mass-storage mode counts as up: the checks that need the device library are skipped for it.
    const bool disk = d->mode == sim::modeName(sim::PlayerMode::MassStorage);
    if (d->mode != "normal" && !disk)
        return set("the player is switched off", {"zq71 player " + lab + " set --mode normal"}, kAgain);
    if (d->battery != "ok")
        return set("the player's battery is too low to update or format it",
                   {"zq71 player " + lab + " set --battery ok"}, "charge it");
    if (!d->answered && !disk)
        return set("the player does not answer the device library (" + d->deviceStatus + ")",
                   {"zq71 player " + lab + " set --boot-rom"}, "switches it off and on; then diagnose again");
    if (!disk && d->fileStatus != ProgramMediaStatusName(PROGRAM_MEDIA_OK))
        return set("the install folder's firmware files cannot be read (" + d->fileStatus + ")",
                   {"zq71 pc " + lab + " install"});
    if (!disk && d->deviceStatus != ProgramMediaStatusName(PROGRAM_MEDIA_OK))
        return set(
            "the player holds no usable firmware (" + d->deviceStatus + ": factory-fresh, or an update was cut short)",
            {"zq71 device " + lab + " full-update"}, "erases the player");
    // The first file whose versions differ decides; e.g. onPlayer "" against inFolder "2.011"
    // reads "(none) differs from the install folder's (2.011)".
    for (const auto& f : d->files)
        if (f.onPlayer != f.inFolder)
            return set("the player's " + f.role + " firmware (" + (f.onPlayer.empty() ? "none" : f.onPlayer) +
                           ") differs from the install folder's (" + f.inFolder + ")",
                       {"zq71 device " + lab + " quick-update"}, "keeps the music");
    // A disk problem that already begins with "the player " is a whole sentence and is used as it
    // is; any other is wrapped in the general wording.
    if (!d->diskProblem.empty())
        return set(d->diskProblem.rfind("the player ", 0) == 0
                       ? d->diskProblem
                       : "the player does not come up as a disk of the PC (" + d->diskProblem + ")",
                   {"zq71 device " + lab + " full-update"}, "erases the player");
    if (!d->volume)
        return set("the player holds no FAT volume (" + d->volumeProblem + ")",
                   {"zq71 device " + lab + " quick-format"}, "erases the player");
    // The fix saves the drive's contents from the PC before the format, so the music is kept
    // outside the player.
    if (!d->volumeClean)
        return set("the player's volume has two FAT copies that differ (a write was cut short)",
                   {"zq71 pc " + lab + " plug", "zq71 pc " + lab + " get 'E:\\' SAVED",
                    "zq71 device " + lab + " quick-format"},
                   "save the music first: the format erases the player");
    // Being unplugged is checked last: every other fix must come first, and it is the only one
    // with nothing to erase.
    if (!d->plugged) return set("the player is not plugged in", {"zq71 pc " + lab + " plug"});
}

// The separator goes only between items: {"a", "b"} with ", then " gives "a, then b".
std::string joined(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
    return out;
}

}  // namespace

// Ready: the version shown is the onPlayer of the last file whose role is "Player", and a letter
// of 0 prints "(none)".
std::string Diagnosis::sentence() const {
    if (ready()) {
        std::string version;
        for (const auto& f : files)
            if (f.role == "Player") version = " " + f.onPlayer;
        return std::string("the player is ready: firmware") + version + " as in the install folder, " + fileSystem +
               " volume on drive " + (letter ? std::string(1, letter) + ":" : std::string("(none)"));
    }
    // E.g. "the player is not plugged in: zq71 pc LAB plug", with the note in parentheses when
    // there is one.
    std::string s = problem + ": " + joined(fix, ", then ");
    if (!note.empty()) s += " (" + note + ")";
    return s;
}

// The device view must come first: the verdict reads what both views recorded.
Diagnosis diagnose(const std::string& lab, const Common& c) {
    Diagnosis d;
    readDevice(lab, c, &d);
    readPc(lab, c, &d);
    verdict(&d);
    return d;
}

int cmdDeviceDiagnose(const std::string& lab, const Common& c) {
    const Diagnosis d = diagnose(lab, c);
    if (c.json) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& f : d.files)
            files.push_back({{"role", f.role}, {"on_player", f.onPlayer}, {"in_install_folder", f.inFolder}});
        printJson({{"mode", d.mode},
                   {"battery", d.battery},
                   {"powered", d.powered},
                   {"boot_state", d.bootState},
                   {"device_code_version", d.deviceCodeVersion},
                   {"answered", d.answered},
                   {"device_status", d.deviceStatus},
                   {"file_status", d.fileStatus},
                   {"files", files},
                   {"volume", d.volume},
                   {"volume_clean", d.volumeClean},
                   {"file_system", d.fileSystem},
                   {"link", d.link},
                   {"plugged", d.plugged},
                   {"drive", d.letter ? std::string(1, d.letter) + ":" : std::string()},
                   {"disk_problem", d.diskProblem},
                   {"ready", d.ready()},
                   {"problem", d.problem},
                   {"fix", d.fix},
                   {"advice", d.sentence()}});
        // Both outputs exit 0 only when ready, so scripts can test the status without parsing.
        return d.ready() ? 0 : 1;
    }
    std::printf("mode:          %s\n", d.mode.c_str());
    std::printf("power:         %s, battery %s\n", d.powered ? "on" : "cut", d.battery.c_str());
    std::printf("device code:   %s (version 0x%X)\n", d.bootState.c_str(), d.deviceCodeVersion);
    if (d.answered) {
        std::printf("system area:   %s\n", d.deviceStatus.c_str());
        for (const auto& f : d.files)
            std::printf("firmware:      %-13s on the player %-7s in the install folder %s\n", f.role.c_str(),
                        f.onPlayer.empty() ? "none" : f.onPlayer.c_str(), f.inFolder.c_str());
    } else if (!d.deviceStatus.empty()) {
        std::printf("device:        %s\n", d.deviceStatus.c_str());
    }
    // The volume line appears only in the two modes where readVolume ran on a powered player.
    if (d.powered && (d.mode == "normal" || d.mode == sim::modeName(sim::PlayerMode::MassStorage)))
        std::printf("volume:        %s\n",
                    d.volume ? (d.fileSystem + (d.volumeClean ? ", clean" : ", FAT copies differ")).c_str()
                             : ("none (" + d.volumeProblem + ")").c_str());
    std::printf("PC:            %s link, %s%s\n", d.link.c_str(), d.plugged ? "plugged in" : "not plugged in",
                d.letter ? (", drive " + std::string(1, d.letter) + ":").c_str() : "");
    if (!d.diskProblem.empty()) std::printf("disk:          %s\n", d.diskProblem.c_str());
    std::string s = d.sentence();
    // The sentence always has text (a problem or the ready wording), so s[0] exists; only its
    // first letter is raised for printing.
    s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
    std::printf("%s.\n", s.c_str());
    return d.ready() ? 0 : 1;
}

void adviseAfterFailure(const std::string& lab, const Common& c) {
    try {
        Common quiet = c;
        // Tracing is turned off so that the diagnosis's own work does not mix into the failed
        // command's trace.
        quiet.trace = false;
        const Diagnosis d = diagnose(lab, quiet);
        if (!d.ready()) std::fprintf(stderr, "zq71: next: %s\n", d.sentence().c_str());
    } catch (const std::exception&) {
        // The failure itself was reported; a lab that cannot even be read has said why.
    }
}

}  // namespace zq71
