// A stand-in for the driver's port side, for testing the media layers on
// their own: the lower channel carries every transfer straight to a simulated
// player, and every asynchronous completion is queued, as the completion DPC
// would be, and delivered by pump() (FlashContinue, then CardContinue). The
// completion routines record what the media layers reported.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "miniport/media.h"
#include "platform/machine/machine.h"
#include "platform/nt/kernel.h"
#include "sim/player.h"

namespace mediatest {

struct Completion {
    enum Kind { Query, Power, Map, Read, Write, CardQuery, CardRead, CardWrite } kind;
    ULONG purpose = 0;
    MediaStatus status = MEDIA_OK;
    BOOLEAN ok = FALSE;  // identified, enough power, card found
    ULONG row = 0;
    BOOLEAN changed = FALSE;
    BOOLEAN systemArea = FALSE;
    ULONG blockCount = 0;
};

struct Transfer {
    bool toDevice;
    std::uint32_t length;
    std::vector<std::uint8_t> head;  // the first bytes sent (frames), up to 24
};

struct StoredSerial {
    ULONG kind, unit;
    std::vector<std::uint8_t> bytes;
};

class Harness {
public:
    // The registry's "TotalKiloBytesReserved" is set (when given) before the
    // flash layer is created, as the driver reads it then.
    explicit Harness(std::unique_ptr<sim::Player> player, std::optional<std::uint32_t> reservedKb = std::nullopt);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    machine::Machine machine;
    nt::Kernel kernel{machine};
    std::unique_ptr<sim::Player> player;
    FlashMedia* flash = nullptr;
    CardMedia* card = nullptr;
    ULONG deviceInfo[3] = {0x200, 0x101, 0x200};
    ULONG row = 0;  // geometry row of reads and writes; map() sets it

    // How the lower channel answers sends.
    bool sendsCompleteAtOnce = false;  // STATUS_SUCCESS at once (the DPC is queued all the same)
    // After this many more sends, refuse at once. As with the lower channel, a
    // send refused at once hands no completion on: the media layer has its
    // failure from the call itself.
    int refuseSendAfter = -1;
    std::vector<Completion> completions;
    std::vector<Transfer> transfers;
    std::vector<StoredSerial> serials;
    bool stuck = false;  // a read the player left unanswered

    // Delivers queued completions until none is left.
    void pump();
    // The lower channel's time-out: the unanswered read is cancelled.
    void timeOut();

    // One operation from start to end; the completion it reported.
    Completion query(ULONG purpose = kQueryTestUnitReady);
    Completion map(ULONG row);
    Completion power();
    Completion read(ULONG first, ULONG count, std::vector<std::uint8_t>* out);
    Completion write(ULONG first, ULONG count, const std::vector<std::uint8_t>& data);
    Completion cardQuery(ULONG purpose = kQueryTestUnitReady);
    Completion cardRead(ULONG first, ULONG count, std::vector<std::uint8_t>* out);
    Completion cardWrite(ULONG first, ULONG count, const std::vector<std::uint8_t>& data);

    // Called by the stand-in routines.
    BOOLEAN lower(bool toDevice, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status);
    void record(const Completion& c) { completions.push_back(c); }

private:
    Completion last();
    std::vector<NTSTATUS> queued_;
    struct StuckRead {
        PVOID buffer;
        ULONG length;
    };
    std::optional<StuckRead> stuckRead_;
};

// Bytes of a sector pattern that names the sector and a generation.
std::vector<std::uint8_t> pattern(ULONG firstSector, ULONG count, std::uint8_t generation);

}  // namespace mediatest
