// A scripted media layer behind the port side, for the port's tests. Every
// operation takes the way a real one does: a command frame written and a reply
// read through the lower channel without waiting (the player's CMD_GET_INFO),
// each completion arriving in the completion DPC, and then the completion
// routine with the scripted outcome. A lower failure (a stall cancelled after
// two seconds, an unplug) ends the operation with MapLowerStatus of it. The
// flash and the card are RAM disks of 512-byte blocks.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "miniport/port.h"

struct FakeScript {
    // Flash query and mapping.
    BOOLEAN idOk = TRUE;
    ULONG geometryRow = 5;
    BOOLEAN changed = FALSE;
    MediaStatus queryStatus = MEDIA_OK;
    MediaStatus mapStatus = MEDIA_OK;
    BOOLEAN systemArea = TRUE;
    ULONG flashBlocks = 256;  // capacity the layer reports
    // Power check.
    BOOLEAN powerOk = TRUE;
    // Reads and writes of both layers.
    MediaStatus readStatus = MEDIA_OK;
    MediaStatus writeStatus = MEDIA_OK;
    // Card.
    BOOLEAN cardOk = TRUE;
    ULONG cardBlocks = 128;
    BOOLEAN cardChanged = FALSE;
    MediaStatus cardStatus = MEDIA_OK;
    // Finish at once inside the first step instead of going through the channel.
    BOOLEAN synchronous = FALSE;
};

struct FakeCounters {
    int queries = 0, maps = 0, reads = 0, writes = 0, powerChecks = 0, cardQueries = 0;
    int created = 0, destroyed = 0;
    // Transfers the lower channel took (TRUE from LowerWrite/LowerRead) and
    // completions it handed to the media layers; equal once all have ended.
    int sendsTaken = 0, completionsHandedOn = 0;
};

// The script and disks shared by every fake media object of the process.
struct FakeMediaState {
    std::mutex lock;
    FakeScript script;
    FakeCounters counters;
    std::vector<std::uint8_t> flashDisk, cardDisk;
    BOOLEAN failCreate = FALSE;
    void reset();
};
FakeMediaState& fakeMedia();
