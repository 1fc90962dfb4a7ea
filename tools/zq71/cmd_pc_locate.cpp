// zq71 pc LAB locate | release: the drive locators and the volume release as
// the programs run them on the lab's PC.
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "drivelocate/drive_locator.h"
#include "drivelocate/drive_slots.h"
#include "drivelocate/volume_release.h"
#include "formatter/fileset.h"
#include "tools/zq71/cmd_pc.h"
#include "tools/zq71/commands.h"

namespace zq71 {

namespace {

// The five ways of finding the player. Product-id, registry and setupapi fill fixed drive slots
// through the LocateDrivesBy functions; spti and aspi scan through a DriveLocator. cmdPcLocate
// sends each group to its own report.
enum class Way { ProductId, Registry, SetupApi, Spti, Aspi };

struct WayName {
    Way way;
    const char* name;
};
// The names --way accepts and the reports print. cmdPcLocate compares them exactly, so "Registry"
// or "SPTI" is refused.
constexpr WayName kWays[] = {{Way::ProductId, "product-id"},
                             {Way::Registry, "registry"},
                             {Way::SetupApi, "setupapi"},
                             {Way::Spti, "spti"},
                             {Way::Aspi, "aspi"}};

// Returns "?" only for a Way that has no entry in kWays.
const char* nameOf(Way way) {
    for (const auto& w : kWays)
        if (w.way == way) return w.name;
    return "?";
}

// The programs' test for administrator rights: drive C opened for reading
// and writing.
bool administratorProbe() {
    // The handle is closed at once and nothing is read or written. Any failure to open it, for
    // lack of rights or for lack of the device, makes the probe report false.
    HANDLE c = CreateFileA("\\\\.\\c:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) return false;
    CloseHandle(c);
    return true;
}

// The way the updater and the plug-in pick for this system and these rights.
Way defaultWay() {
    // Outside NT the rights are not probed and setupapi is chosen whatever they are. On NT, rights
    // choose product-id and their absence chooses registry.
    if (!IsWindowsNT()) return Way::SetupApi;
    return administratorProbe() ? Way::ProductId : Way::Registry;
}

// Each byte becomes two lower-case hex digits, with a space between bytes and none at either end:
// {0x00, 0x1f, 0xa0} gives "00 1f a0", and n of 0 gives "". b holds a space, two digits and the
// terminator.
std::string hexBytes(const BYTE* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// The first two keys of every JSON report: the OS name and whether the machine holds administrator
// rights.
nlohmann::json systemOf(machine::Machine& m) {
    return {{"os", machine::osName(m.os())}, {"administrator", m.administrator()}};
}

int locateSlots(Way way, machine::Machine& m, const Common& c) {
    // One fixed name buffer per slot. slots[] points into these buffers because the locators take
    // an array of char pointers. targets and units start at zero, so a slot the locator leaves
    // alone reports 0.
    char names[kDriveSlots][kDriveNameBytes];
    char* slots[kDriveSlots];
    for (unsigned i = 0; i < kDriveSlots; ++i) slots[i] = names[i];
    BYTE targets[kDriveSlots] = {}, units[kDriveSlots] = {};
    // The three slot locators share one signature, so one is chosen and called once. Spti and aspi
    // never reach this function.
    const auto fn = way == Way::ProductId  ? LocateDrivesByProductId
                    : way == Way::Registry ? LocateDrivesByRegistry
                                           : LocateDrivesBySetupApi;
    // found is the locator's own verdict; the listing below is built from the buffers whatever it
    // says.
    const bool found = fn(slots, targets, units, kDriveSlots);
    nlohmann::json list = nlohmann::json::array();
    for (unsigned i = 0; i < kDriveSlots; ++i) {
        // A slot is filled when its name differs from kEmptyDriveName. Only then is its target
        // shown: JSON gives null and the text omits unit and target for an empty slot.
        const bool filled = std::string(names[i]) != kEmptyDriveName;
        list.push_back({{"slot", i},
                        {"drive", std::string(names[i])},
                        {"unit", units[i]},
                        {"target", filled ? nlohmann::json(targets[i]) : nlohmann::json(nullptr)}});
    }
    if (c.json) {
        nlohmann::json j = systemOf(m);
        j["way"] = nameOf(way);
        j["found"] = found;
        j["slots"] = list;
        printJson(j);
        return 0;
    }
    std::printf("way %s, os %s%s: %s\n", nameOf(way), machine::osName(m.os()),
                m.administrator() ? "" : " (no administrator rights)", found ? "player volumes found" : "none found");
    for (const auto& s : list) {
        std::printf("slot %u  %s", s["slot"].get<unsigned>(), s["drive"].get<std::string>().c_str());
        if (!s["target"].is_null())
            std::printf("  unit %u  target %u", s["unit"].get<unsigned>(), s["target"].get<unsigned>());
        std::printf("\n");
    }
    return 0;
}

int locateDrives(Way way, machine::Machine& m, const Common& c) {
    // Spti gets the SPTI locator; aspi, the only other way routed here, gets the ASPI one.
    std::unique_ptr<DriveLocator> locator;
    if (way == Way::Spti)
        locator = std::make_unique<SptiDriveLocator>();
    else
        locator = std::make_unique<AspiDriveLocator>();
    locator->Scan();
    nlohmann::json list = nlohmann::json::array();
    // The count is clamped to kMaxLocatedDrives, so a larger locatedCount never reads past
    // locatedDrives.
    for (unsigned i = 0; i < locator->locatedCount && i < kMaxLocatedDrives; ++i) {
        const LocatedDrive& d = locator->locatedDrives[i];
        // A letter of 0 gives an empty "drive", which the text prints as "?". inquiry starts at
        // inquiry byte kPlayerInquiryOffset, so each index subtracts that offset. The size is
        // little-endian over two bytes: 0x40 then 0x01 gives 0x0140, that is 320 MB.
        list.push_back({{"drive", d.letter ? std::string(1, d.letter) + ":" : ""},
                        {"adapter", d.adapter},
                        {"inquiry_36_42", hexBytes(d.inquiry, kPlayerInquiryBytes)},
                        {"media_type", d.inquiry[kMediaTypeByte - kPlayerInquiryOffset]},
                        {"size_mb", d.inquiry[kMediaSizeByte - kPlayerInquiryOffset] |
                                        d.inquiry[kMediaSizeByte + 1 - kPlayerInquiryOffset] << 8}});
    }
    if (c.json) {
        nlohmann::json j = systemOf(m);
        j["way"] = nameOf(way);
        j["drives"] = list;
        printJson(j);
        return 0;
    }
    std::printf("way %s, os %s%s: %zu player drive%s\n", nameOf(way), machine::osName(m.os()),
                m.administrator() ? "" : " (no administrator rights)", list.size(), list.size() == 1 ? "" : "s");
    for (const auto& d : list)
        std::printf("%-3s adapter %u  inquiry 36-42: %s  (media type %u, %u MB)\n",
                    d["drive"].get<std::string>().empty() ? "?" : d["drive"].get<std::string>().c_str(),
                    d["adapter"].get<unsigned>(), d["inquiry_36_42"].get<std::string>().c_str(),
                    d["media_type"].get<unsigned>(), d["size_mb"].get<unsigned>());
    return 0;
}

// "E:" or "E", either case; the letter as given.
char driveLetterOf(const std::string& text) {
    // "E", "e" and "E:" pass; "E:\", "EE", "1:" and "" throw. The letter keeps its case, and
    // callers upper-case it for display.
    if ((text.size() == 1 || (text.size() == 2 && text[1] == ':')) && std::isalpha(static_cast<unsigned char>(text[0])))
        return text[0];
    throw Failure("release: '" + text + "' is not a drive such as E:");
}

}  // namespace

// An unknown --way fails before any session is opened. The rights are set on the machine before
// defaultWay runs its probe, and --user (user true) clears them.
int cmdPcLocate(const std::string& lab, const std::string& wayText, bool user, const Common& c) {
    std::optional<Way> chosen;
    if (!wayText.empty()) {
        // The match is exact and case-sensitive against kWays.
        for (const auto& w : kWays)
            if (wayText == w.name) chosen = w.way;
        if (!chosen) throw Failure("locate: --way '" + wayText + "': use product-id, registry, setupapi, spti or aspi");
    }
    PcSession pc(lab, c);
    machine::Machine& m = pc.machine();
    m.setAdministrator(!user);
    const Way way = chosen ? *chosen : defaultWay();
    if (way == Way::Spti || way == Way::Aspi) return locateDrives(way, m, c);
    return locateSlots(way, m, c);
}

// Status 3 tells a caller that the volume was in use; 0 means it was released.
constexpr int kExitInUse = 3;

int cmdPcRelease(const std::string& lab, const std::string& drive, bool user, const Common& c) {
    // The drive text is checked before the session opens, so a bad argument fails at once.
    const char letter = driveLetterOf(drive);
    PcSession pc(lab, c);
    machine::Machine& m = pc.machine();
    m.setAdministrator(!user);
    const std::string root = std::string(1, letter) + ":\\";
    // Only a removable drive can be released. The message adds a note when the player is not
    // plugged in.
    if (GetDriveTypeA(root.c_str()) != DRIVE_REMOVABLE)
        throw Failure("release: " + std::string(1, char(std::toupper(static_cast<unsigned char>(letter)))) +
                      ": is no removable drive of the lab's PC" +
                      (pc.plugged() ? "" : " (the player is not plugged in)"));
    const bool nt = IsWindowsNT();
    // Both routes report whether the volume was free. The text output names the steps each route
    // takes: lock, unlock and dismount on NT; lock, clear media locks and unlock on 9x.
    const bool free = nt ? ReleaseVolumeNT(letter) : ReleaseVolume9x(letter);
    const std::string name = std::string(1, char(std::toupper(static_cast<unsigned char>(letter)))) + ":";
    if (c.json) {
        printJson({{"drive", name}, {"family", nt ? "nt" : "9x"}, {"free", free}});
    } else if (free) {
        std::printf("%s released: the volume was free; %s\n", name.c_str(),
                    nt ? "locked, unlocked and dismounted" : "locked, its media locks cleared, unlocked");
    } else {
        std::printf("%s not released: the volume is in use\n", name.c_str());
    }
    // JSON and text output give the same status.
    return free ? 0 : kExitInUse;
}

}  // namespace zq71
