// The library's face towards the programs: open and close with the library
// lock, the media table, device queries, and the progress channel through
// which a worker thread reports to a user interface.
#include <atomic>
#include <mutex>

#include "devlib/HvMp3.h"
#include "devlib/channel.h"
#include "devlib/media.h"
#include "platform/win32/process_local.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"

namespace hvmp3 {
namespace {

// The library's process-wide state; each process that uses the library has its own.
struct LibraryState {
    // With kMediaCount at 1, the single entry is the shipped internal flash.
    // ResetMediaTableForTesting copies every entry back from the shipped table.
    MediaEntry mediaTable[kMediaCount] = {kShippedMediaTable[0]};
    // Each state starts with kUnknownSize and no block map, so GuardMedium with needsMap refuses
    // the medium until a scan has filled it in.
    MediumState media[kMediaCount];

    // The library lock. It is created once, by the first successful open, and
    // then kept: deleting it in close while another thread may be about to
    // enter it would leave that thread entering a lock that no longer exists.
    CRITICAL_SECTION lock{};
    // Several first opens racing on different threads still initialise the critical section only
    // once.
    std::once_flag lockCreated;
    // Set only after InitializeCriticalSection has returned. LockLibrary and UnlockLibrary test
    // it, which is why locking does nothing before the first successful open.
    std::atomic<bool> lockReady{false};

    // The progress channel: written by the worker, read by the interface thread.
    std::atomic<std::uint32_t> phase{0};
    // A percentage that addToTotal and SetProgressTotal never let rise above 100.
    std::atomic<double> total{0.0};

    LibraryState() = default;
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;
    // The process ends: what the library still holds goes with it, as Windows
    // takes back a process's memory.
    ~LibraryState() {
        // Each medium's block map and block buffer are handed back.
        for (MediumState& m : media) ReleaseBlockMap(m);
        // Only a lock that was actually created is deleted.
        if (lockReady.load()) DeleteCriticalSection(&lock);
    }
};

ProcessLocal<LibraryState> gLibrary;
// Every function reaches the state through this accessor.
LibraryState& library() { return gLibrary.get(); }

// Adds without a lock. When another thread changes the total in between, compare_exchange_weak
// loads the new value into `cur` and the sum is made again. The result is capped at 100: 95 plus
// 10 stores 100. A negative delta is not held at 0.
void addToTotal(double delta) {
    std::atomic<double>& total = library().total;
    double cur = total.load();
    double next;
    do {
        next = cur + delta;
        if (next > 100.0) next = 100.0;
    } while (!total.compare_exchange_weak(cur, next));
}

void initialiseLock() {
    LibraryState& l = library();
    std::call_once(l.lockCreated, [&l] {
        InitializeCriticalSection(&l.lock);
        l.lockReady.store(true);
    });
}

// A failed open returns 0 and creates no lock. A successful one creates the lock and, in normal
// mode, reads the device code version. The result of that read does not change the returned 1.
int afterOpen(int opened, DEVICE_STATUS mode) {
    if (!opened) return 0;
    initialiseLock();
    if (mode == DEVICE_STATUS_NORMAL) ReadDeviceCodeVersion();
    return 1;
}

}  // namespace

// Yields null for any number outside the table, which GuardMedium and the other callers test
// before use.
const MediaEntry* Medium(unsigned char media) { return media < kMediaCount ? &library().mediaTable[media] : nullptr; }

bool IsCard(unsigned char media) {
    const MediaEntry* e = Medium(media);
    return e && e->kind == kMediaCard;
}

// Like Medium, this yields null for a number outside the table.
MediumState* State(unsigned char media) { return media < kMediaCount ? &library().media[media] : nullptr; }

void SetMediaEntryForTesting(unsigned char media, MediaEntry entry) {
    if (media < kMediaCount) library().mediaTable[media] = entry;
}

void ResetMediaTableForTesting() {
    for (unsigned i = 0; i < kMediaCount; ++i) library().mediaTable[i] = kShippedMediaTable[i];
}

// Checks in order: no size array, a media number outside the table, or a size index above
// kLargestSizeIndex each give PROGRAM_MEDIA_NOT_SUPPORTED. The short-circuit keeps sizes[media]
// from being read before the first two checks pass. A card passes unless flashOnly is set, and its
// map is never looked at.
PROGRAM_MEDIA_STATUS GuardMedium(const unsigned long* sizes, unsigned char media, MediumNeeds needs) {
    const MediaEntry* entry = Medium(media);
    if (!sizes || !entry || sizes[media] > kLargestSizeIndex) return PROGRAM_MEDIA_NOT_SUPPORTED;
    if (entry->kind == kMediaCard) return needs.flashOnly ? PROGRAM_MEDIA_NOT_SUPPORTED : PROGRAM_MEDIA_OK;
    const MediumState* state = State(media);
    // A map from a scan at another size index counts as no map, since its block numbers would not
    // fit this size.
    if (needs.needsMap && (!state->blockMap || state->sizeIndex != sizes[media])) return PROGRAM_MEDIA_DEVICE_ERROR;
    return PROGRAM_MEDIA_OK;
}

// LibraryLock calls this from its constructor and UnlockLibrary from its destructor, so a scope
// holds the lock for its whole length.
void LockLibrary() {
    LibraryState& l = library();
    if (l.lockReady.load()) EnterCriticalSection(&l.lock);
}

void UnlockLibrary() {
    LibraryState& l = library();
    if (l.lockReady.load()) LeaveCriticalSection(&l.lock);
}

// Only the upper end is held, at 100.
void SetProgressTotal(double total) { library().total.store(total > 100.0 ? 100.0 : total); }
unsigned long CurrentPhase() { return library().phase.load(); }

// Any nonzero status gives kUnknownSize. With a nonzero maker only the listed device codes have a
// size index.
unsigned long SizeIndexFromId(std::uint32_t status, std::uint8_t maker, std::uint8_t device) {
    if (status != 0) return kUnknownSize;
    if (maker != 0) {
        switch (device) {
            case 0xE6: return 3;
            case 0x73: return 4;
            case 0x75: return 5;
            case 0x76: return 7;
            case 0x79: return 11;
            default: return kUnknownSize;
        }
    }
    // Maker 0: the device code is the flash's total capacity in 4 MB units.
    if (device == 2) return 3;
    // Four-megabyte multiples from 4 to 128 map to device / 4 + 3: device 8 gives 5, and 128 gives
    // 35, the largest index. Device 4 gives 4, the index just above that of device 2.
    if (device % 4 == 0 && device >= 4 && device <= 128) return device / 4 + 3;
    return kUnknownSize;
}

// With 512-byte sectors, a shift by 11 counts whole megabytes and rounds down: 3000 sectors give 1
// MB and index 0. 65536 sectors give 32 MB and index 5. A card above 512 MB, such as one of
// 2,000,000 sectors (976 MB), is unknown.
unsigned long CardSizeIndex(std::uint32_t sectors) {
    // Whole megabytes, unmasked: cutting the count to 12 bits, or computing
    // sectors x 512 in 32 bits, would turn a card of 4 GB or more into a small one.
    const std::uint32_t mb = sectors >> 11;
    if (mb <= 1) return 0;
    if (mb == 2) return 1;
    if (mb <= 4) return 2;
    if (mb <= 8) return 3;
    if (mb <= 16) return 4;
    if (mb <= 32) return 5;
    if (mb <= 64) return 7;
    if (mb <= 128) return 11;
    if (mb <= 256) return 19;
    return mb <= 512 ? 35 : kUnknownSize;
}

}  // namespace hvmp3

using namespace hvmp3;

// Any value outside the listed statuses gets the name PROGRAM_MEDIA_UNKNOWN.
const char* ProgramMediaStatusName(PROGRAM_MEDIA_STATUS status) {
    switch (status) {
        case PROGRAM_MEDIA_OK: return "PROGRAM_MEDIA_OK";
        case PROGRAM_MEDIA_NO_MEMORY: return "PROGRAM_MEDIA_NO_MEMORY";
        case PROGRAM_MEDIA_BAD_FILE: return "PROGRAM_MEDIA_BAD_FILE";
        case PROGRAM_MEDIA_DEVICE_ERROR: return "PROGRAM_MEDIA_DEVICE_ERROR";
        case PROGRAM_MEDIA_FORMAT_FAILED: return "PROGRAM_MEDIA_FORMAT_FAILED";
        case PROGRAM_MEDIA_PROGRAM_FAILED: return "PROGRAM_MEDIA_PROGRAM_FAILED";
        case PROGRAM_MEDIA_NOT_SUPPORTED: return "PROGRAM_MEDIA_NOT_SUPPORTED";
        case PROGRAM_MEDIA_NO_SYSTEM_AREA: return "PROGRAM_MEDIA_NO_SYSTEM_AREA";
        case PROGRAM_MEDIA_NO_ROOM: return "PROGRAM_MEDIA_NO_ROOM";
    }
    return "PROGRAM_MEDIA_UNKNOWN";
}

// All four open calls go through afterOpen, so a successful open of any kind creates the library
// lock. None of them takes the lock, as it may not exist yet.
int HvMp3OpenDriver(DEVICE_STATUS mode) { return afterOpen(HvMp3DDOpenDriver(0, 1, mode), mode); }

int HvMp3OpenDriverEx(char instance, DEVICE_STATUS mode) {
    return afterOpen(HvMp3DDOpenDriver(instance, 0, mode), mode);
}

int HvMp3OpenDriverNoBlock(char instance, DEVICE_STATUS mode) {
    return afterOpen(HvMp3DDOpenDriverNoBlock(instance, 0, mode), mode);
}

int HvMp3OpenDriverNoBlockEx(DEVICE_STATUS mode) { return afterOpen(HvMp3DDOpenDriverNoBlock(0, 1, mode), mode); }

// The lock is left in place, and the driver's result is reduced to 1 or 0.
int HvMp3CloseDriver(void) { return HvMp3DDCloseDriver() ? 1 : 0; }

// The driver calls below are made under the library lock, so they do not interleave with the
// medium operations.
int HvMp3GetStatus(_USER_DATA* data) {
    LibraryLock lock;
    return HvMp3DDGetStatus(data);
}

int HvMp3SetStatus(_USER_DATA* data) {
    LibraryLock lock;
    return HvMp3DDSetStatus(data);
}

DEVICE_STATUS HvMp3GetDeviceStatus(void) {
    LibraryLock lock;
    return static_cast<DEVICE_STATUS>(HvMp3DDGetDeviceStatus());
}

// Any mode but 1 asks the driver under the lock. Mode 1 asks the device code. When the info cannot
// be read, or its identification is missing (taken as 0) or 0x100 or less, the answer is
// kChipId2610 without a further command.
unsigned long HvMp3GetChipId(unsigned char mode) {
    if (mode != 1) {
        LibraryLock lock;
        return HvMp3DDGetChipId();
    }
    // Ask the device code itself; older device code reports no chip model.
    std::uint8_t info[wire::kGetInfoReply] = {};
    if (!ReadDeviceInfo(info)) return wire::kChipId2610;
    const std::uint32_t identification = wire::infoValue(info, wire::kInfoKindIdentification).value_or(0);
    if (identification <= 0x100) return wire::kChipId2610;
    const wire::FrameBytes frame = wire::encodeFrame({.cls = wire::CMD_CLASS_DEVICE, .op = wire::CMD_GET_CHIP});
    std::uint8_t reply[wire::kGetChipReply] = {};
    // A failed chip query gives kChipId2600, and only a reply carrying the 2610 model code gives
    // kChipId2610.
    if (!CommandWithReply(frame.span(), reply, sizeof reply)) return wire::kChipId2600;
    return wire::decodeChipReply(reply) == wire::kModelCode2610 ? wire::kChipId2610 : wire::kChipId2600;
}

// `power` may be null: the command is still sent and only its result is reported.
ACCESS_DEVICE_STATUS HvMp3GetPowerStatus(unsigned long* power) {
    LibraryLock lock;
    const wire::FrameBytes frame = wire::encodeFrame({.cls = wire::CMD_CLASS_DEVICE, .op = wire::CMD_GET_POWER});
    std::uint8_t reply[wire::kGetPowerReply] = {};
    if (!CommandWithReply(frame.span(), reply, sizeof reply)) return ACCESS_DEVICE_FAILED;
    if (power) *power = wire::decodePowerReply(reply);
    return ACCESS_DEVICE_OK;
}

int HvMp3GetDeviceVersion(unsigned long* version) {
    LibraryLock lock;
    // Only the low byte of the driver's result is returned.
    return HvMp3DDGetDeviceVersion(version) & 0xFF;
}

// Only sizes[0] is written, and `sizes` must not be null. `failed` is cleared first and set to 1
// when the device does not answer.
ACCESS_DEVICE_STATUS HvMp3GetFlashSizes(unsigned long* sizes, unsigned long* failed) {
    LibraryLock lock;
    if (failed) *failed = 0;
    if (IsCard(0)) {
        unsigned long sectors = 0;
        if (!HvMp3MMCDetectMedia(Medium(0)->slot, &sectors, nullptr, nullptr, nullptr)) {
            if (failed) *failed = 1;
            return ACCESS_DEVICE_FAILED;
        }
        // The sector count is kept in the medium's state, cut to 32 bits.
        State(0)->cardSectors = static_cast<std::uint32_t>(sectors);
        // A card that reports no sectors gets kUnknownSize instead of the smallest size index.
        sizes[0] = sectors == 0 ? kUnknownSize : CardSizeIndex(static_cast<std::uint32_t>(sectors));
        return ACCESS_DEVICE_OK;
    }
    // Flash chip 0: the player has one.
    const wire::FrameBytes frame = wire::encodeFrame(
        {.cls = wire::CMD_CLASS_FLASH, .op = wire::CMD_READ_ID, .flag = FlashFlag(wire::DIR_TO_HOST), .unit = 0});
    std::uint8_t reply[wire::kReadIdReply] = {};
    if (!CommandWithReply(frame.span(), reply, sizeof reply)) {
        if (failed) *failed = 1;
        return ACCESS_DEVICE_FAILED;
    }
    const wire::IdReply id = wire::decodeIdReply(reply);
    // A reply with a nonzero status still succeeds here; its size index is kUnknownSize.
    sizes[0] = SizeIndexFromId(id.status, id.maker, id.device);
    return ACCESS_DEVICE_OK;
}

// Only a flash medium has a map to release. A card or a number outside the table changes nothing,
// and the result is always 1. No library lock is taken.
int HvMp3FreeMemoryDevice(unsigned char media) {
    const MediaEntry* e = Medium(media);
    if (e && e->kind == kMediaFlash) ReleaseBlockMap(*State(media));
    return 1;
}

// Any table entry that is not a card gives 1. A card or a number outside the table gives 0.
unsigned char HvMp3FatPrepareSupported(unsigned char media) {
    const MediaEntry* e = Medium(media);
    return e && e->kind != kMediaCard ? 1 : 0;
}

// A percent of 0 starts the phase's total again at 0; any other value is added to it, with the
// cap. With an event, it is reset first so that an earlier signal cannot count as the answer, then
// waited on for up to kPhaseAckTimeoutMs. A timeout is not reported, and the result is always 1.
int HvMp3SetPhase(unsigned long phase, double percent, void* event) {
    library().phase.store(static_cast<std::uint32_t>(phase));
    if (percent == 0.0)
        library().total.store(0.0);
    else
        addToTotal(percent);
    if (event) {
        ResetEvent(event);
        WaitForSingleObject(event, kPhaseAckTimeoutMs);
    }
    return 1;
}

int HvMp3SetProgress(double delta) {
    addToTotal(delta);
    return 1;
}

// Either pointer may be null. The two values are read separately, so they may come from different
// updates.
int HvMp3GetProgress(double* percent, unsigned long* phase) {
    if (percent) *percent = library().total.load();
    if (phase) *phase = library().phase.load();
    return 1;
}
