#include "tests/miniport/fake_media.h"

#include <cstring>
#include <utility>

#include "miniport/lower.h"

namespace {

// Size of the per-layer buffer handed out by FlashTransferBuffer and CardTransferBuffer.
constexpr ULONG kBufferBytes = 0x10000;
constexpr ULONG kInfoFrameBytes = 3;
// The frame buffer is sized for the reply, so one buffer holds both the three-byte command and the
// 64-byte answer.
constexpr ULONG kInfoReplyBytes = 64;

// Selects which completion routine Finish calls. Op::None marks a layer with no operation in
// flight.
enum class Op { None, Query, Map, Read, Write, Power, CardQuery, CardRead, CardWrite };

// Both layers share the step machine: write the frame, read the reply, finish.
struct Layer {
    AdapterExtension* ext = nullptr;
    LowerChannel* channel = nullptr;
    PUCHAR buffer = nullptr;
    PUCHAR frame = nullptr;  // non-paged: the channel's MDLs describe it
    Op op = Op::None;
    // 0 until the frame's completion arrives, then 1 while the reply read is outstanding.
    int step = 0;
    // purpose is echoed back to query completions. first and count give the block range of a read
    // or write, and data is the caller's buffer.
    ULONG purpose = 0, first = 0, count = 0;
    PUCHAR data = nullptr;
};

// Forward declarations, because Start and Continue call these before their definitions.
void Finish(Layer& l, MediaStatus lower);
void Count(int FakeCounters::*which);

// A lower transfer without waiting; counts the ones the channel took.
BOOLEAN Send(Layer& l, bool write, ULONG length, NTSTATUS* status) {
    // The channel accepts the transfer or refuses it. A refusal leaves a failure in status and no
    // completion will follow, so callers must finish the operation themselves.
    const BOOLEAN sent = write ? LowerWrite(l.channel, l.frame, length, FALSE, status)
                               : LowerRead(l.channel, l.frame, length, FALSE, status);
    if (sent) Count(&FakeCounters::sendsTaken);
    return sent;
}

// The step counter is reset so each operation starts with the frame write.
void Start(Layer& l, Op op) {
    l.op = op;
    l.step = 0;
    if (fakeMedia().script.synchronous) {
        Finish(l, MEDIA_OK);
        return;
    }
    // The whole 64 bytes are cleared before the command byte is set, so no bytes from an earlier
    // reply remain.
    std::memset(l.frame, 0, kInfoReplyBytes);
    l.frame[0] = 0x03;  // CMD_GET_INFO
    NTSTATUS status;
    // If the frame is refused at once, the operation ends here with the mapped status. Otherwise
    // it goes on in Continue.
    if (!Send(l, true, kInfoFrameBytes, &status)) Finish(l, MapLowerStatus(status));
}

// Trace: the frame's completion sees step 0, bumps it to 1 and sends the reply read. That read's
// completion sees step 1 and finishes with MEDIA_OK. Any failed completion ends the operation
// immediately.
void Continue(Layer& l, NTSTATUS status) {
    // A completion arriving when no operation is running is dropped.
    if (l.op == Op::None) return;
    if (status != STATUS_SUCCESS) {
        Finish(l, MapLowerStatus(status));
        return;
    }
    if (l.step++ == 0) {
        NTSTATUS s;
        if (!Send(l, false, kInfoReplyBytes, &s)) Finish(l, MapLowerStatus(s));
        return;
    }
    Finish(l, MEDIA_OK);
}

// A lower failure wins over the script. For example, lower MEDIA_OK with a scripted readStatus X
// yields X, and any lower failure yields that failure.
MediaStatus Pick(MediaStatus lower, MediaStatus scripted) { return lower != MEDIA_OK ? lower : scripted; }

void Finish(Layer& l, MediaStatus lower) {
    // The operation is cleared before the completion routine runs, so any later Continue or Finish
    // for it finds Op::None and does nothing.
    const Op op = std::exchange(l.op, Op::None);
    FakeMediaState& f = fakeMedia();
    // The script is copied under the lock, so the whole switch sees one consistent snapshot.
    FakeScript s;
    {
        std::lock_guard g(f.lock);
        s = f.script;
    }
    AdapterExtension* ext = l.ext;
    // Converts blocks to bytes and grows the disk to cover them. For example, first 3 and count 2
    // of 512-byte blocks give offset 1536 and length 1024, so the disk grows to at least 2560
    // bytes. Growth zero-fills, so blocks never written read back as zeros.
    const auto blocks = [&](std::vector<std::uint8_t>& disk, bool toDisk) {
        const std::size_t at = std::size_t(l.first) * kBlockBytes, bytes = std::size_t(l.count) * kBlockBytes;
        std::lock_guard g(f.lock);
        if (disk.size() < at + bytes) disk.resize(at + bytes);
        if (toDisk)
            std::memcpy(disk.data() + at, l.data, bytes);
        else
            std::memcpy(l.data, disk.data() + at, bytes);
    };
    // Reads and writes touch the disk only when the chosen status is MEDIA_OK. Power has no
    // scripted status, so only a lower failure can fail it.
    switch (op) {
        case Op::None: return;
        case Op::Query:
            FlashQueryDone(ext, l.purpose, Pick(lower, s.queryStatus), s.idOk, s.geometryRow, s.changed);
            return;
        case Op::Map: FlashMapDone(ext, s.systemArea, Pick(lower, s.mapStatus)); return;
        case Op::Power: PowerCheckDone(ext, Pick(lower, MEDIA_OK), s.powerOk); return;
        case Op::Read:
            if (Pick(lower, s.readStatus) == MEDIA_OK) blocks(f.flashDisk, false);
            FlashReadDone(ext, Pick(lower, s.readStatus));
            return;
        case Op::Write:
            if (Pick(lower, s.writeStatus) == MEDIA_OK) blocks(f.flashDisk, true);
            FlashWriteDone(ext, Pick(lower, s.writeStatus));
            return;
        case Op::CardQuery:
            CardQueryDone(ext, l.purpose, Pick(lower, s.cardStatus), s.cardOk, s.cardBlocks, s.cardChanged);
            return;
        // Card reads and writes share readStatus and writeStatus with the flash.
        case Op::CardRead:
            if (Pick(lower, s.readStatus) == MEDIA_OK) blocks(f.cardDisk, false);
            CardReadDone(ext, Pick(lower, s.readStatus));
            return;
        case Op::CardWrite:
            if (Pick(lower, s.writeStatus) == MEDIA_OK) blocks(f.cardDisk, true);
            CardWriteDone(ext, Pick(lower, s.writeStatus));
            return;
    }
}

// Also undoes a partly built layer, so each buffer is freed only if it was allocated. The
// destructor is called explicitly because CreateLayer built the object with placement new in pool
// memory.
template <class T>
void DestroyLayer(T* m) {
    {
        std::lock_guard g(fakeMedia().lock);
        ++fakeMedia().counters.destroyed;
    }
    if (m->layer.buffer) ExFreePoolWithTag(m->layer.buffer, kHvPoolTag);
    if (m->layer.frame) ExFreePoolWithTag(m->layer.frame, kHvPoolTag);
    m->~T();
    ExFreePoolWithTag(m, kHvPoolTag);
}

// With failCreate set, this returns null before counting anything. Otherwise created is counted
// before any allocation.
template <class T>
T* CreateLayer(AdapterExtension* ext, LowerChannel* channel) {
    {
        std::lock_guard g(fakeMedia().lock);
        if (fakeMedia().failCreate) return nullptr;
        ++fakeMedia().counters.created;
    }
    auto* m = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T), kHvPoolTag));
    if (!m) return nullptr;
    new (m) T{};
    m->layer.ext = ext;
    m->layer.channel = channel;
    m->layer.buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBufferBytes, kHvPoolTag));
    m->layer.frame = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kInfoReplyBytes, kHvPoolTag));
    // If either buffer is missing, the whole layer is torn down and the caller gets null.
    if (!m->layer.buffer || !m->layer.frame) {
        DestroyLayer(m);
        return nullptr;
    }
    return m;
}

// The pointer to member picks which counter to increment, under the shared lock.
void Count(int FakeCounters::*which) {
    std::lock_guard g(fakeMedia().lock);
    ++(fakeMedia().counters.*which);
}

}  // namespace

// FlashMedia and CardMedia are separate types around the same Layer, so each API gets its own
// handle type.
struct FlashMedia {
    Layer layer;
};
struct CardMedia {
    Layer layer;
};

// Returns the script, counters, disks and failCreate to their defaults under the lock.
void FakeMediaState::reset() {
    std::lock_guard g(lock);
    script = {};
    counters = {};
    flashDisk.clear();
    cardDisk.clear();
    failCreate = FALSE;
}

// A function-local static, so every media object in the process shares one state, created on first
// use.
FakeMediaState& fakeMedia() {
    static FakeMediaState state;
    return state;
}

FlashMedia* FlashCreate(AdapterExtension* ext, LowerChannel* channel) { return CreateLayer<FlashMedia>(ext, channel); }
void FlashDestroy(FlashMedia* flash) { DestroyLayer(flash); }
PUCHAR FlashTransferBuffer(FlashMedia* flash) { return flash->layer.buffer; }
void FlashQuery(FlashMedia* flash, ULONG, ULONG purpose) {
    Count(&FakeCounters::queries);
    flash->layer.purpose = purpose;
    Start(flash->layer, Op::Query);
}
void FlashPowerCheck(FlashMedia* flash) {
    Count(&FakeCounters::powerChecks);
    Start(flash->layer, Op::Power);
}
// The row and system-area arguments are ignored. The block count comes from the script, with
// 512-byte blocks and 528-byte pages.
void FlashCapacity(const FlashMedia*, ULONG, BOOLEAN, ULONG* blockCount, ULONG* blockSize, ULONG* pageSize) {
    std::lock_guard g(fakeMedia().lock);
    *blockCount = fakeMedia().script.flashBlocks;
    *blockSize = kBlockBytes;
    *pageSize = 528;
}
void FlashMap(FlashMedia* flash, ULONG, ULONG) {
    Count(&FakeCounters::maps);
    Start(flash->layer, Op::Map);
}
void FlashRead(FlashMedia* flash, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG, ULONG) {
    Count(&FakeCounters::reads);
    flash->layer.first = firstBlock;
    flash->layer.count = blockCount;
    flash->layer.data = buffer;
    Start(flash->layer, Op::Read);
}
void FlashWrite(FlashMedia* flash, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG, ULONG) {
    Count(&FakeCounters::writes);
    flash->layer.first = firstBlock;
    flash->layer.count = blockCount;
    flash->layer.data = buffer;
    Start(flash->layer, Op::Write);
}
void FlashContinue(FlashMedia* flash, NTSTATUS status) {
    Count(&FakeCounters::completionsHandedOn);  // the channel calls FlashContinue once per completion
    Continue(flash->layer, status);
}

CardMedia* CardCreate(AdapterExtension* ext, LowerChannel* channel) { return CreateLayer<CardMedia>(ext, channel); }
void CardDestroy(CardMedia* card) { DestroyLayer(card); }
PUCHAR CardTransferBuffer(CardMedia* card) { return card->layer.buffer; }
void CardQuery(CardMedia* card, ULONG, ULONG purpose) {
    Count(&FakeCounters::cardQueries);
    card->layer.purpose = purpose;
    Start(card->layer, Op::CardQuery);
}
// Unlike FlashRead, no counter is incremented here.
void CardRead(CardMedia* card, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG) {
    card->layer.first = firstBlock;
    card->layer.count = blockCount;
    card->layer.data = buffer;
    Start(card->layer, Op::CardRead);
}
void CardWrite(CardMedia* card, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG) {
    card->layer.first = firstBlock;
    card->layer.count = blockCount;
    card->layer.data = buffer;
    Start(card->layer, Op::CardWrite);
}
void CardContinue(CardMedia* card, NTSTATUS status) { Continue(card->layer, status); }
