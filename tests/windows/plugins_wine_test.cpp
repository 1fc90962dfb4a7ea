// SetupAid.dll and JukeLink.dll on a real Win32 implementation: exports by
// name, and the plug-in with no player attached; and the drive locators on
// Wine's own drives, where no player volume is.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivelocate/drive_slots.h"
#include "drivelocate/volume_release.h"
#include "platform/jukehost/PortableDevice2.h"

namespace {

// Casts a named export to the function type F; a missing name gives a null F.
template <class F>
F Proc(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Frees its library when the scope ends, even when an ASSERT returns early; copying is deleted so
// each load is freed once.
class Library {
public:
    explicit Library(const char* name) : module_(LoadLibraryA(name)) {}
    ~Library() {
        if (module_) FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

TEST(SetupAidDll, ExportsEveryFunctionByItsPlainName) {
    Library dll("SetupAid.dll");
    ASSERT_NE(dll.get(), nullptr) << "error " << GetLastError();
    for (const char* name : {"RegisterInf", "UpdateInf", "CheckServiceName", "InstallFilter", "RemoveFilter",
                             "FindLegacyPlayers", "RemoveInstalledLegacyPlayer", "RemoveLegacyPlayerDrivers",
                             "RemoveLegacyPlayerHook", "RemoveLegacyPlayerRemnants", "RemoveDeviceRegEntries",
                             "RemoveDeviceForDeviceType", "RemoveVolumeRegEntries", "RemovePlayerRemnants"})
        EXPECT_NE(GetProcAddress(dll.get(), name), nullptr) << name;
}

TEST(JukeLinkDll, TwoNamesPerFunctionAndNoPlayerListed) {
    Library dll("JukeLink.dll");
    ASSERT_NE(dll.get(), nullptr) << "error " << GetLastError();
    using Create = CZidiZizIF2* (*)();
    using Destroy = void (*)(CZidiZizIF*);
    auto create = Proc<Create>(dll.get(), "CreateIF2");
    auto destroy = Proc<Destroy>(dll.get(), "DestroyIF2");
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    // Both names must resolve to the same address: one function under two export names.
    EXPECT_EQ(create, Proc<Create>(dll.get(), "CreateIF"));
    EXPECT_EQ(destroy, Proc<Destroy>(dll.get(), "DestroyIF"));

    CZidiZizIF2* plugin = create();
    ASSERT_NE(plugin, nullptr);
    // Set to -1 so the check shows GetDeviceInfo2 wrote the count.
    int count = -1;
    CZidiZizIF2::DeviceInfo2* list = nullptr;
    EXPECT_EQ(plugin->GetDeviceInfo2(&count, &list), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_EQ(count, 0);
    const char* name = nullptr;
    EXPECT_EQ(plugin->MakeDeviceFileName("Artist", "Album", "Title", &name), CZidiZizIF::RESULT_SUCCESS);
    ASSERT_NE(name, nullptr);
    // The name puts title, then artist, then album, each padded with spaces, before ".mp3".
    EXPECT_STREQ(name, "Title            Artist           Album           .mp3");
    // The plug-in is destroyed through the library's own export.
    destroy(plugin);
}

TEST(DriveLocators, FindNoPlayerVolumeOnWinesDrives) {
    char names[kDriveSlots][kDriveNameBytes];
    char* slots[kDriveSlots];
    // Each slot points at one row of names, the char** form the locators fill.
    for (unsigned i = 0; i < kDriveSlots; ++i) slots[i] = names[i];
    BYTE targets[kDriveSlots] = {};
    BYTE units[kDriveSlots] = {};
    using Way = bool (*)(char**, BYTE*, BYTE*, unsigned);
    // Each function is cast to Way so the initializer list has a single element type.
    for (Way way : {Way(&LocateDrivesByProductId), Way(&LocateDrivesByRegistry), Way(&LocateDrivesBySetupApi)}) {
        // units is cleared before each locator, so the kEmptyUnit check sees what that locator
        // wrote.
        std::memset(units, 0, sizeof units);
        EXPECT_FALSE(way(slots, targets, units, kDriveSlots));
        for (unsigned i = 0; i < kDriveSlots; ++i) {
            EXPECT_STREQ(names[i], kEmptyDriveName);
            EXPECT_EQ(units[i], kEmptyUnit);
        }
    }
    BYTE target = 0, unit = 0;
    EXPECT_FALSE(QueryVolumeProductId('C', &target, &unit));
}

TEST(VolumeRelease, RefusesAFixedDriveBeforeOpeningIt) {
    // Wine's C: is a fixed drive: the NT release opens only removable and CD-ROM drives.
    EXPECT_EQ(OpenVolumeNT('C'), INVALID_HANDLE_VALUE);
}

}  // namespace
