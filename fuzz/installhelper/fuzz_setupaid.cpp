// libFuzzer target for what the installer helper's removal routines read from
// outside: the registry. The input's first byte picks the system (NT family,
// Windows 98 or Me) and the rest is merged into the PC's registry as REGEDIT4
// text (keys, values, display names, folders, class names, hardware ids,
// driver key names); then every removal export runs over it. A file beside
// drive C: must survive: no path built from the registry leaves drive C:.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installhelper/SetupAid.h"
#include "installhelper/setupaid_internal.h"
#include "platform/machine/machine.h"

namespace fs = std::filesystem;

namespace {

struct Folders {
    fs::path root, driveC, sentinel;
    Folders() {
        char pattern[] = "/tmp/zq71-fuzz-setupaid-XXXXXX";
        root = mkdtemp(pattern);
        driveC = root / "drive_c";
        sentinel = root / "outside.txt";
        std::ofstream(sentinel) << "must stay";
    }
};

Folders& folders() {
    static Folders f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const machine::Os systems[] = {machine::Os::WinXP, machine::Os::Win98, machine::Os::WinMe, machine::Os::Win2000};
    machine::Machine m(machine::Clock::Mode::Virtual, systems[data[0] % 4]);
    Folders& f = folders();
    std::error_code ec;
    fs::remove_all(f.driveC, ec);
    for (const char* dir : {"WINDOWS/system32/drivers", "Program Files/Maker/Product", "WINDOWS/Start Menu/Programs"})
        fs::create_directories(f.driveC / dir);
    std::ofstream(f.driveC / "Program Files/Maker/Product/a.exe") << "x";
    m.setDriveC(f.driveC.string());
    const std::string text = "REGEDIT4\r\n\r\n" + std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!m.registry().importRegText(text, nullptr)) return 0;

    WORD row = 0;
    char name[setupaid::kNameBytes] = {};
    if (FindLegacyPlayers(&row, name)) {
        RemoveInstalledLegacyPlayer(row, name);
        RemoveLegacyPlayerRemnants(row);
    }
    RemoveInstalledLegacyPlayer(WORD(data[0] % 38), "Maker Product");
    RemoveLegacyPlayerRemnants(WORD(data[0] % 38));
    RemoveLegacyPlayerDrivers();
    RemoveLegacyPlayerHook();
    RemovePlayerRemnants();
    RemoveDeviceRegEntries();
    RemoveVolumeRegEntries();
    for (int type = 0; type <= 6; ++type) RemoveDeviceForDeviceType("USB\\VID_0F2C", type);
    CheckServiceName("hvscsi");
    if (!fs::exists(f.sentinel)) std::abort();
    return 0;
}
