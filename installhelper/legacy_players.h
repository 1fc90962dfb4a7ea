// The legacy player table: earlier players and reference designs on the same
// controller family (legacy_players.cpp holds the data). A row is 102 bytes of
// terminated text fields; its number (0 to 37) names the player between the
// installation script's calls.
#pragma once
#include <cstddef>

namespace setupaid {

struct LegacyPlayer {
    char uninstallKey[40];  // key under the uninstall list: a GUID in braces, or all zeros without braces
    char deviceClass[40];   // setup class GUID, in braces, of the player's USB function driver
    char scsiVendor[10];    // the 8-character vendor identification its miniport reported
    char product[12];       // product identification; also the enumerator of its devices
};
static_assert(sizeof(LegacyPlayer) == 102);

inline constexpr std::size_t kLegacyPlayerCount = 38;
extern const LegacyPlayer kLegacyPlayerTable[kLegacyPlayerCount];
extern const char* const kLegacyDisplayNames[kLegacyPlayerCount];

// An uninstall display name and the player's full name. `mapBack`: the
// player's keys are under the display name, so the full name is turned back
// before they are located. `extraKeys`: keys under "SOFTWARE" the player also
// owns (null when none).
struct DisplayNameSubstitution {
    const char* displayName;
    const char* fullName;
    bool mapBack;
    const char* extraKeys[2];
};
inline constexpr std::size_t kSubstitutionCount = 2;
extern const DisplayNameSubstitution kDisplayNameSubstitutions[kSubstitutionCount];

}  // namespace setupaid
