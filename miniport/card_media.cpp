// The memory card target: the card keeps its own format, so the device code
// reads and writes its 512-byte blocks directly. Queries detect the card (and
// read a changed card's serial number); reads and writes send one frame and
// move the data in lower transfers of at most 16896 bytes.
#include <cstring>

#include "miniport/media.h"
#include "platform/nt/pool_tag.h"
#include "protocol/bytes.h"
#include "protocol/wire.h"

namespace {

constexpr ULONG kPoolTag = poolTag("Wdm ");
constexpr ULONG kCommandBytes = 64;
constexpr ULONG kReplyBytes = 64;
// The 64 KB buffer caps one request at 128 blocks of 512 bytes; StartData refuses larger counts.
constexpr ULONG kTransferBytes = 64 * 1024;
constexpr ULONG kBlockBytes = 512;
// A 128-block request of 65536 bytes moves in four transfers: three of 16896 bytes, then 14848.
constexpr ULONG kMaxDataTransfer = 0x4200;  // 16896 bytes per lower transfer
constexpr ULONG kCardSlots = 1;
constexpr UCHAR kMediaCard = 2;
// Blocks from 2^23 on have byte addresses beyond the frame's 32-bit field.
constexpr ULONGLONG kAddressableBlocks = 1ull << 23;
constexpr ULONG kFirstChangedFlagVersion = 0x101;  // DeviceInfo kind 2 that reports changes

// Frame layout: opcode, class, direction flag, slot, then fields.
constexpr ULONG kSlotAt = 3, kAddressAt = 6, kCountAt = 12;
// Frame lengths sent: the slot frame ends past the slot byte, the one-block frame adds the address
// at 6, and the multi-block frame adds the count at 12.
constexpr ULONG kSlotFrameBytes = 6, kSingleFrameBytes = 12, kMultiFrameBytes = 15;

// Held in CardMedia::operation; kCardIdle (0) means no operation, and CardContinue then drops any
// completion.
enum CardOperation : ULONG {
    kCardIdle = 0,
    kCardQueryCapacity = 1,
    kCardQueryReady = 2,
    kCardRead = 4,
    kCardWrite = 5
};
// Each step names the lower transfer last started, so CardContinue knows which transfer just
// completed and what to start next.
enum CardStep : ULONG { kDetectSent = 1, kDetectReply, kSerialSent, kSerialReply, kDataFrameSent, kDataMoved };
enum QueryCommand : ULONG { kQueryInfo = 0, kQuerySerial = 1, kQueryDone = 2 };

// Direction flag of each card opcode.
constexpr UCHAR CardFlag(UCHAR opcode) {
    switch (opcode) {
        case 2:
        case 3:
        case 4:
        case 6:
        case 7: return wire::DIR_TO_HOST;
        case 5:
        case 8:
        case 9:
        case 10: return wire::DIR_TO_DEVICE;
        default: return 0;
    }
}

}  // namespace

// State of the one card operation in progress; the command buffer carries both outgoing frames and
// the 64-byte replies read back into it.
struct CardMedia {
    LowerChannel* channel;
    PUCHAR command;
    PUCHAR transfer;
    PUCHAR position;  // where the next data transfer goes or comes from
    ULONG bytesLeft;
    LONG operation;  // CardOperation; read and changed with Interlocked calls
    ULONG step;
    AdapterExtension* adapter;
    ULONG slot;
    // Results kept while the serial number is read.
    BOOLEAN savedFound;
    MediaStatus savedStatus;
    ULONG savedBlocks;
    ULONG queryCommand;
    // The changed byte of a slot's last detect reply; it stays set for later queries of that slot
    // until a new detect reply overwrites it.
    UCHAR changed[kCardSlots];
};

namespace {

// A compare-exchange of 0 with 0 reads the value atomically without changing it.
ULONG OperationOf(CardMedia* c) { return ULONG(InterlockedCompareExchange(&c->operation, 0, 0)); }
void SetOperation(CardMedia* c, ULONG op) { InterlockedExchange(&c->operation, LONG(op)); }

// Claims the end of the operation in progress: TRUE for exactly one caller.
BOOLEAN End(CardMedia* c) {
    for (LONG current = InterlockedCompareExchange(&c->operation, 0, 0); current != kCardIdle;) {
        const LONG seen = InterlockedCompareExchange(&c->operation, kCardIdle, current);
        if (seen == current) {
            c->step = 0;
            c->position = nullptr;
            c->bytesLeft = 0;
            return TRUE;
        }
        current = seen;
    }
    return FALSE;
}

// The purpose is read before End because End sets the operation to idle.
void QueryEnd(CardMedia* c, MediaStatus status, BOOLEAN found, ULONG blocks) {
    const ULONG purpose = OperationOf(c);
    const BOOLEAN changed = c->slot < kCardSlots && c->changed[c->slot] != 0;
    c->queryCommand = kQueryDone;
    if (!End(c)) return;
    CardQueryDone(c->adapter, purpose, status, found, blocks, changed);
}

void QueryEndKept(CardMedia* c) { QueryEnd(c, c->savedStatus, c->savedFound, c->savedBlocks); }

// The operation is read before End clears it, to choose the write or read callback.
void DataEnd(CardMedia* c, MediaStatus status) {
    const ULONG op = OperationOf(c);
    if (!End(c)) return;
    if (op == kCardWrite)
        CardWriteDone(c->adapter, status);
    else
        CardReadDone(c->adapter, status);
}

// Data operations end through their read or write callback; queries report no card and zero
// blocks.
void Fail(CardMedia* c, MediaStatus status) {
    const ULONG op = OperationOf(c);
    if (op == kCardRead || op == kCardWrite) return DataEnd(c, status);
    QueryEnd(c, status, FALSE, 0);
}

// The step is set before the lower call so a completion that arrives at once sees it; when the
// call fails to start, the operation ends here and no completion follows.
BOOLEAN Send(CardMedia* c, ULONG step, PVOID buffer, ULONG length, BOOLEAN toDevice) {
    c->step = step;
    NTSTATUS status = STATUS_UNSUCCESSFUL;  // an allocation failure reports no status
    const BOOLEAN sent = toDevice ? LowerWrite(c->channel, buffer, length, FALSE, &status)
                                  : LowerRead(c->channel, buffer, length, FALSE, &status);
    if (!sent) {
        // The query's serial steps keep the detection's results.
        if (step == kSerialSent || step == kSerialReply)
            QueryEndKept(c);
        else
            Fail(c, MapLowerStatus(status));
    }
    return sent;
}

// The whole 64-byte buffer is cleared first, so bytes of an earlier reply never land in unused
// frame fields.
ULONG SlotFrame(CardMedia* c, UCHAR opcode) {
    std::memset(c->command, 0, kCommandBytes);
    c->command[0] = opcode;
    c->command[1] = wire::CMD_CLASS_CARD;
    c->command[2] = CardFlag(opcode);
    c->command[kSlotAt] = UCHAR(c->slot);
    return kSlotFrameBytes;
}

// Moves the next part of the data, at most 16896 bytes.
void MoveData(CardMedia* c) {
    const ULONG size = c->bytesLeft < kMaxDataTransfer ? c->bytesLeft : kMaxDataTransfer;
    const BOOLEAN write = OperationOf(c) == kCardWrite;
    DbgPrint(write ? "MmcWriteData: DataSize = %d\n" : "MmcReadData: DataSize = %d\n", int(size));
    Send(c, kDataMoved, c->position, size, write);
}

// Checks and sends the command frame; the data move after its completion, in CardContinue.
void StartData(CardMedia* c, CardOperation op, PUCHAR buffer, ULONG first, ULONG count, ULONG slot) {
    c->step = 0;
    SetOperation(c, op);
    c->slot = slot;
    // The operation is set before this check so DataEnd reports through the right callback.
    if (slot >= kCardSlots) return DataEnd(c, MEDIA_NO_MEDIA);
    // The data use the 64 KB transfer buffer; blocks beyond the 32-bit byte
    // address would wrap onto the card's first blocks.
    if (ULONGLONG(count) * kBlockBytes > kTransferBytes || ULONGLONG(first) + count > kAddressableBlocks)
        return DataEnd(c, MEDIA_INVALID_COMMAND);
    // Zero blocks succeed without sending a frame, after the range checks.
    if (count == 0) return DataEnd(c, MEDIA_OK);
    const BOOLEAN write = op == kCardWrite;
    const UCHAR opcode = count == 1 ? (write ? wire::CMD_CARD_WRITE_BLOCK : wire::CMD_CARD_READ_BLOCK)
                                    : (write ? wire::CMD_CARD_WRITE_BLOCKS : wire::CMD_CARD_READ_BLOCKS);
    SlotFrame(c, opcode);
    // After the checks, first is below 2^23, so the mask leaves it unchanged and the byte address
    // fits 32 bits: block 8388607 gives 0xFFFFFE00.
    le::put32(c->command + kAddressAt, ULONG((first & 0xFFFFFF) * kBlockBytes));
    ULONG length = kSingleFrameBytes;
    if (count != 1) {
        // The count is at most 128 here, so 16 bits hold it.
        le::put16(c->command + kCountAt, count);
        length = kMultiFrameBytes;
    }
    c->position = buffer;
    c->bytesLeft = count * kBlockBytes;
    Send(c, kDataFrameSent, c->command, length, TRUE);
}

}  // namespace

// Zeroing the block leaves the operation at kCardIdle and both buffer pointers null, so
// CardDestroy can free a partly built object.
CardMedia* CardCreate(AdapterExtension* ext, LowerChannel* channel) {
    auto* c = static_cast<CardMedia*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CardMedia), kPoolTag));
    if (!c) return nullptr;
    std::memset(static_cast<void*>(c), 0, sizeof(CardMedia));
    c->channel = channel;
    c->adapter = ext;
    c->command = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kCommandBytes, kPoolTag));
    c->transfer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kTransferBytes, kPoolTag));
    if (!c->command || !c->transfer) {
        CardDestroy(c);
        return nullptr;
    }
    return c;
}

void CardDestroy(CardMedia* card) {
    if (!card) return;
    if (card->command) ExFreePoolWithTag(card->command, kPoolTag);
    if (card->transfer) ExFreePoolWithTag(card->transfer, kPoolTag);
    ExFreePoolWithTag(card, kPoolTag);
}

PUCHAR CardTransferBuffer(CardMedia* card) { return card->transfer; }

// Sends the detect frame; the reply, the optional serial read and the final CardQueryDone follow
// in CardContinue.
void CardQuery(CardMedia* card, ULONG slot, ULONG purpose) {
    CardMedia* c = card;
    c->step = 0;
    SetOperation(c, purpose == kQueryReadCapacity ? kCardQueryCapacity : kCardQueryReady);
    c->slot = slot;
    c->queryCommand = kQueryInfo;
    if (slot >= kCardSlots) return QueryEnd(c, MEDIA_NO_MEDIA, FALSE, 0);
    const ULONG length = SlotFrame(c, wire::CMD_CARD_DETECT);
    Send(c, kDetectSent, c->command, length, TRUE);
}

void CardRead(CardMedia* card, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG slot) {
    StartData(card, kCardRead, buffer, firstBlock, blockCount, slot);
}

void CardWrite(CardMedia* card, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG slot) {
    StartData(card, kCardWrite, buffer, firstBlock, blockCount, slot);
}

// Called on each lower transfer's completion; idle means the operation already ended, and its late
// completion is ignored.
void CardContinue(CardMedia* card, NTSTATUS status) {
    if (!card) return;
    CardMedia* c = card;
    const ULONG op = OperationOf(c);
    if (op == kCardIdle) return;
    const BOOLEAN failed = status != STATUS_SUCCESS;
    switch (c->step) {
        case kDetectSent:
            if (failed) return Fail(c, MapLowerStatus(status));
            Send(c, kDetectReply, c->command, kReplyBytes, FALSE);
            return;
        case kDetectReply: {
            if (failed) return Fail(c, MapLowerStatus(status));
            const wire::CardDetectReply detect = wire::decodeCardDetectReply(c->command);
            // A detect status of 0 means a card is found; the results are saved so a failing
            // serial read can still report them.
            c->savedFound = detect.status == 0;
            c->savedStatus = MEDIA_OK;
            c->savedBlocks = detect.sectors;
            // A chip info value below 0x101 ends the query after detection, leaving the changed
            // byte as it was.
            if (AdapterDeviceInfo(c->adapter, wire::kInfoKindChip) < kFirstChangedFlagVersion) return QueryEndKept(c);
            c->changed[c->slot] = c->command[wire::kCardChangedAt];
            // The serial number is read only for a found card whose changed byte is set.
            if (!c->savedFound || c->changed[c->slot] == 0) return QueryEndKept(c);
            c->queryCommand = kQuerySerial;
            const ULONG length = SlotFrame(c, wire::CMD_CARD_READ_SERIAL);
            Send(c, kSerialSent, c->command, length, TRUE);
            return;
        }
        case kSerialSent:
            if (failed) return QueryEndKept(c);
            Send(c, kSerialReply, c->command, kReplyBytes, FALSE);
            return;
        case kSerialReply:
            // A failed serial reply stores nothing but still reports the detection results.
            if (!failed) {
                const auto serial =
                    wire::decodeSerialReply(std::span<const UCHAR, wire::kSerialReply>(c->command, wire::kSerialReply));
                AdapterStoreSerial(c->adapter, kMediaCard, c->slot, serial.data(), ULONG(serial.size()));
            }
            return QueryEndKept(c);
        case kDataFrameSent:
            if (failed) return DataEnd(c, MapLowerStatus(status));
            return MoveData(c);
        case kDataMoved: {
            if (failed) return DataEnd(c, MapLowerStatus(status));
            // Recomputes the chunk MoveData sent, which holds because bytesLeft is unchanged until
            // this step.
            const ULONG moved = c->bytesLeft < kMaxDataTransfer ? c->bytesLeft : kMaxDataTransfer;
            c->position += moved;
            c->bytesLeft -= moved;
            if (c->bytesLeft == 0) return DataEnd(c, MEDIA_OK);
            return MoveData(c);
        }
        // A completion for an unknown step ends the operation with MEDIA_STUCK.
        default: return Fail(c, MEDIA_STUCK);
    }
}
