/*
 * The harness stands in for the port side that the flash and card media layers call into. It
 * routes their lower-channel sends and reads to a simulated player and records every completion
 * callback. It also drives each operation to its end by delivering queued transfer results. The
 * globals gAdapter and gChannel point at the one live harness, which is how the free callback
 * functions find it. Each operation method clears the completions, starts the layer's call, pumps
 * and returns the last completion.
 */
#include "tests/miniport/media_harness.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "devlib/params.h"

// The port side's objects, as far as the media layers see them.
struct AdapterExtension {
    mediatest::Harness* h;
};
struct LowerChannel {
    mediatest::Harness* h;
};

namespace {

// Set by the constructor and cleared by the destructor; the layers only ever receive these two
// objects' addresses.
AdapterExtension gAdapter{nullptr};
LowerChannel gChannel{nullptr};

}  // namespace

BOOLEAN LowerWrite(LowerChannel* channel, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status) {
    return channel->h->lower(true, buffer, length, wait, status);
}

BOOLEAN LowerRead(LowerChannel* channel, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status) {
    return channel->h->lower(false, buffer, length, wait, status);
}

// Statuses not listed here, including the STATUS_DEVICE_DATA_ERROR that lower produces for refused
// or failed transfers, become MEDIA_USB_NOT_READY.
MediaStatus MapLowerStatus(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS: return MEDIA_OK;
        case STATUS_DEVICE_BUSY: return MEDIA_NO_MEDIA;
        case STATUS_DISK_CORRUPT_ERROR: return MEDIA_BAD_SECTOR;
        case STATUS_GENERIC_NOT_MAPPED: return MEDIA_CHANGED;
        case STATUS_CANCELLED:
        case STATUS_DATA_ERROR: return MEDIA_STUCK;
        default: return MEDIA_USB_NOT_READY;
    }
}

// Only kinds 0 to 2 come from deviceInfo; any other kind reads as 0.
ULONG AdapterDeviceInfo(const AdapterExtension* ext, ULONG kind) { return kind < 3 ? ext->h->deviceInfo[kind] : 0; }

// At most 20 bytes of the serial are kept, whatever length is passed.
void AdapterStoreSerial(AdapterExtension* ext, ULONG mediaKind, ULONG unit, const UCHAR* serial, ULONG length) {
    ext->h->serials.push_back(
        {mediaKind, unit, std::vector<std::uint8_t>(serial, serial + std::min<ULONG>(length, 20))});
}

using mediatest::Completion;

void FlashQueryDone(AdapterExtension* ext, ULONG purpose, MediaStatus status, BOOLEAN idOk, ULONG geometryRow,
                    BOOLEAN changed) {
    ext->h->record({.kind = Completion::Query,
                    .purpose = purpose,
                    .status = status,
                    .ok = idOk,
                    .row = geometryRow,
                    .changed = changed});
}
void PowerCheckDone(AdapterExtension* ext, MediaStatus status, BOOLEAN ok) {
    ext->h->record({.kind = Completion::Power, .status = status, .ok = ok});
}
void FlashMapDone(AdapterExtension* ext, BOOLEAN systemAreaFound, MediaStatus status) {
    ext->h->record({.kind = Completion::Map, .status = status, .systemArea = systemAreaFound});
}
void FlashReadDone(AdapterExtension* ext, MediaStatus status) {
    ext->h->record({.kind = Completion::Read, .status = status});
}
void FlashWriteDone(AdapterExtension* ext, MediaStatus status) {
    ext->h->record({.kind = Completion::Write, .status = status});
}
void CardQueryDone(AdapterExtension* ext, ULONG purpose, MediaStatus status, BOOLEAN cardOk, ULONG blockCount,
                   BOOLEAN changed) {
    ext->h->record({.kind = Completion::CardQuery,
                    .purpose = purpose,
                    .status = status,
                    .ok = cardOk,
                    .changed = changed,
                    .blockCount = blockCount});
}
void CardReadDone(AdapterExtension* ext, MediaStatus status) {
    ext->h->record({.kind = Completion::CardRead, .status = status});
}
void CardWriteDone(AdapterExtension* ext, MediaStatus status) {
    ext->h->record({.kind = Completion::CardWrite, .status = status});
}

namespace mediatest {

Harness::Harness(std::unique_ptr<sim::Player> p, std::optional<std::uint32_t> reservedKb) : player(std::move(p)) {
    // A second harness would redirect the callbacks of the first through the shared globals, so it
    // is refused.
    if (gAdapter.h) throw std::logic_error("one media harness at a time");
    gAdapter.h = this;
    gChannel.h = this;
    // The reserved-kilobytes value goes into the registry before either layer is created.
    if (reservedKb) machine.registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, *reservedKb);
    flash = FlashCreate(&gAdapter, &gChannel);
    card = CardCreate(&gAdapter, &gChannel);
    if (!flash || !card) throw std::runtime_error("media layers not created");
}

Harness::~Harness() {
    FlashDestroy(flash);
    CardDestroy(card);
    gAdapter.h = nullptr;
    gChannel.h = nullptr;
}

// Every transfer is logged, outgoing ones with up to their first 24 bytes as head. refuseSendAfter
// works as a countdown: at 0 every transfer is refused, a positive value lets that many through,
// and a negative value never refuses. A pending player transfer is parked for timeOut with nothing
// queued. With wait, the result is returned at once. Otherwise the result is queued for pump, even
// when sendsCompleteAtOnce reports success immediately.
BOOLEAN Harness::lower(bool toDevice, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status) {
    Transfer t{toDevice, length, {}};
    if (toDevice) {
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        t.head.assign(b, b + std::min<ULONG>(length, 24));
    }
    transfers.push_back(std::move(t));
    if (refuseSendAfter == 0) {
        *status = STATUS_DEVICE_DATA_ERROR;
        return FALSE;
    }
    if (refuseSendAfter > 0) --refuseSendAfter;
    const auto span = std::span(static_cast<std::uint8_t*>(buffer), length);
    const sim::HostTransfer r = toDevice ? player->hostWrite(span) : player->hostRead(span);
    NTSTATUS final = STATUS_SUCCESS;
    if (r.status == sim::HostTransfer::Status::Failed) final = STATUS_DEVICE_DATA_ERROR;
    if (r.status == sim::HostTransfer::Status::Pending) {
        stuck = true;
        stuckRead_ = StuckRead{buffer, length};
        *status = STATUS_PENDING;
        return TRUE;
    }
    if (wait) {
        *status = final;
        return final == STATUS_SUCCESS;
    }
    queued_.push_back(final);
    *status = sendsCompleteAtOnce && final == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_PENDING;
    return TRUE;
}

// Results are delivered first in, first out, each to both layers. The loop runs until the queue is
// empty, so transfers that a continuation starts are also delivered within the same call.
void Harness::pump() {
    while (!queued_.empty()) {
        const NTSTATUS s = queued_.front();
        queued_.erase(queued_.begin());
        FlashContinue(flash, s);
        CardContinue(card, s);
    }
}

// This acts only while a transfer is parked. The player is told of the cancel, and
// STATUS_CANCELLED is delivered like any other result.
void Harness::timeOut() {
    if (!stuckRead_) return;
    stuckRead_.reset();
    stuck = false;
    player->transferCancelled();
    queued_.push_back(STATUS_CANCELLED);
    pump();
}

// If no callback arrived, the operation stalled, for example on a parked transfer.
Completion Harness::last() {
    if (completions.empty()) throw std::runtime_error("the operation did not end");
    return completions.back();
}

Completion Harness::query(ULONG purpose) {
    completions.clear();
    FlashQuery(flash, 0, purpose);
    pump();
    return last();
}

Completion Harness::map(ULONG row) {
    completions.clear();
    // The stored row is passed to every later read and write.
    this->row = row;
    FlashMap(flash, row, 0);
    pump();
    return last();
}

Completion Harness::power() {
    completions.clear();
    FlashPowerCheck(flash);
    pump();
    return last();
}

Completion Harness::read(ULONG first, ULONG count, std::vector<std::uint8_t>* out) {
    completions.clear();
    PUCHAR buffer = FlashTransferBuffer(flash);
    // The 64 KiB buffer, 128 sectors, is filled with 0xA5 so that sectors the layer never fills
    // are not mistaken for erased 0xFF data.
    std::memset(buffer, 0xA5, 64 * 1024);
    FlashRead(flash, buffer, first, count, row, 0);
    pump();
    if (out) out->assign(buffer, buffer + std::size_t(count) * 512);
    return last();
}

Completion Harness::write(ULONG first, ULONG count, const std::vector<std::uint8_t>& data) {
    completions.clear();
    PUCHAR buffer = FlashTransferBuffer(flash);
    // Copying is capped at the buffer's 64 KiB; longer requests are left for the layer to refuse.
    if (!data.empty()) std::memcpy(buffer, data.data(), std::min<std::size_t>(data.size(), 64 * 1024));
    FlashWrite(flash, buffer, first, count, row, 0);
    pump();
    return last();
}

Completion Harness::cardQuery(ULONG purpose) {
    completions.clear();
    CardQuery(card, 0, purpose);
    pump();
    return last();
}

Completion Harness::cardRead(ULONG first, ULONG count, std::vector<std::uint8_t>* out) {
    completions.clear();
    PUCHAR buffer = CardTransferBuffer(card);
    CardRead(card, buffer, first, count, 0);
    pump();
    if (out) out->assign(buffer, buffer + std::size_t(count) * 512);
    return last();
}

Completion Harness::cardWrite(ULONG first, ULONG count, const std::vector<std::uint8_t>& data) {
    completions.clear();
    PUCHAR buffer = CardTransferBuffer(card);
    if (!data.empty()) std::memcpy(buffer, data.data(), std::min<std::size_t>(data.size(), 64 * 1024));
    CardWrite(card, buffer, first, count, 0);
    pump();
    return last();
}

// Byte i of sector s is (s*31 + i*7 + generation*101) mod 256, so content depends on the absolute
// sector and on the generation. For example, sector 5, byte 0, generation 1 gives 155 + 101 = 256,
// which is 0.
std::vector<std::uint8_t> pattern(ULONG firstSector, ULONG count, std::uint8_t generation) {
    std::vector<std::uint8_t> out(std::size_t(count) * 512);
    for (ULONG s = 0; s < count; ++s)
        for (std::size_t i = 0; i < 512; ++i)
            out[std::size_t(s) * 512 + i] = std::uint8_t((firstSector + s) * 31 + i * 7 + generation * 101);
    return out;
}

}  // namespace mediatest
