// The flash command set: FlashMedia and its buffers, the frames, the step
// engine shared by every flash operation, identification with the serial
// number, the power check and the capacity shown to the host.
#include <cstring>
#include <new>

#include "devlib/params.h"
#include "miniport/flash_media.h"
#include "platform/nt/pool_tag.h"
#include "platform/nt/wide_text.h"
#include "protocol/bytes.h"
#include "protocol/wire.h"
#include "smartmedia/block_map.h"

namespace {

constexpr ULONG kPoolTag = poolTag("Wdm ");

// Identification frames, as the current identification command records them.
constexpr USHORT kIdCommandReadId = 0x106, kIdCommandReadSerial = 0x10D;
// Device code versions that change the driver's behaviour.
constexpr ULONG kFirstFlaggedVersion = 0x101;  // flash frames carry their direction flag
constexpr ULONG kFirstSerialVersion = 0x102;   // reports the medium-changed byte and serial

// Steps of the query and of the power check.
enum QueryStep : ULONG { kQueryIdSent = 1, kQueryIdReply, kQuerySerialSent, kQuerySerialReply };
enum PowerStep : ULONG { kPowerSent = 1, kPowerReply };

// Device codes of makers' chips (maker code not 0) and their rows.
struct DeviceCodeRow {
    UCHAR code;
    ULONG row;
};
constexpr DeviceCodeRow kDeviceCodeRows[] = {{0xE6, 0}, {0x73, 1}, {0x75, 2}, {0x76, 4}, {0x79, 8}};
constexpr UCHAR kSizeCodeRow0 = 2;       // size code of the 16-page row
constexpr UCHAR kSizeCodeStep = 4;       // size code 4k selects row k
constexpr ULONG kRegistryBuffer = 4096;  // full value information

// The operation table: every operation code and the routine that advances it.
struct OperationEntry {
    FlashOperation code;
    const char* name;
    void (*step)(FlashMedia*, NTSTATUS);
};
constexpr OperationEntry kOperations[] = {
    {kOpQueryReadCapacity, "media query (read capacity)", FlashQueryStep},
    {kOpQueryTestUnitReady, "media query (test unit ready)", FlashQueryStep},
    {kOpSpareRead, "spare read (mapping)", FlashMapStep},
    {kOpPageRead, "page read", FlashReadStep},
    {kOpPageProgram, "page program", FlashProgramStep},
    {kOpBlockErase, "block erase", FlashEraseStep},
    {kOpPowerCheck, "power check", FlashPowerStep},
};

const OperationEntry* OperationOf(ULONG code) {
    for (const OperationEntry& e : kOperations)
        if (e.code == code) return &e;
    return nullptr;
}

template <typename T>
T* PoolArray(ULONG count) {
    return static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(count) * sizeof(T), kPoolTag));
}

void FreeIf(PVOID p) {
    if (p) ExFreePoolWithTag(p, kPoolTag);
}

constexpr ULONG kValueNameChars = 64;

// Blocks of the reserved firmware area for a row: kilobytes x 1024 divided by
// the block size, a part block counting whole; 0 when the value is missing.
ULONG ReservedBlocks(ULONG pagesPerBlock, PUCHAR info) {
    // ReservedBlocks reads this key once per geometry row, because each row has a different block
    // size. A missing key or a missing value gives 0, so the capacity is not reduced.
    static constexpr auto kParamsKey = wideText("\\Registry\\Machine\\Software\\Varneth\\Varneth ZQ-71\\Params");
    UNICODE_STRING keyName, valueName;
    RtlInitUnicodeString(&keyName, kParamsKey.data());
    // The value's name, widened into a counted string of our own.
    WCHAR valueText[kValueNameChars];
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, hvmp3::kReservedValue);
    valueName.Buffer = valueText;
    valueName.Length = 0;
    valueName.MaximumLength = sizeof valueText;
    // FALSE makes the conversion write into valueText instead of allocating, so nothing needs
    // freeing. A name too long for kValueNameChars makes the conversion fail, and the function
    // returns 0.
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&valueName, &ansi, FALSE))) return 0;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return 0;
    ULONG got = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, info, kRegistryBuffer, &got);
    // The key is closed before the status is checked, so every path after a successful open
    // releases the handle.
    ZwClose(key);
    if (!NT_SUCCESS(status)) return 0;
    const auto* full = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(info);
    // The value must lie inside what was returned; a shorter one leaves its high bytes 0.
    if (full->DataOffset > kRegistryBuffer || full->DataLength > kRegistryBuffer - full->DataOffset) return 0;
    UCHAR raw[4] = {};
    // At most four bytes are copied, and a shorter value is zero-extended. For example, the 2-byte
    // value 40 00 reads as 64 kilobytes.
    std::memcpy(raw, info + full->DataOffset, full->DataLength < sizeof raw ? full->DataLength : sizeof raw);
    const ULONGLONG kilobytes = le::get32(raw);
    const ULONGLONG blockBytes = ULONGLONG(kDataBytes) * pagesPerBlock;
    if (kilobytes == 0 || blockBytes == 0) return 0;
    // The result rounds up to whole blocks. For row 1 a block is 512 x 32 = 16384 bytes, so 100 KB
    // gives (102400 + 16383) / 16384 = 7 blocks. For row 0 (8192-byte blocks) the same 100 KB
    // gives 13.
    return ULONG((kilobytes * 1024 + blockBytes - 1) / blockBytes);
}

BOOLEAN Send(FlashMedia* f, ULONG step, PVOID buffer, ULONG length, BOOLEAN toDevice, MediaStatus* failure) {
    // The step is stored before the transfer starts. The completion can reach FlashContinue before
    // the lower call returns, and the step routine dispatches on f->step.
    f->step = step;
    NTSTATUS status = STATUS_UNSUCCESSFUL;  // an allocation failure reports no status
    const BOOLEAN sent = toDevice ? LowerWrite(f->channel, buffer, length, FALSE, &status)
                                  : LowerRead(f->channel, buffer, length, FALSE, &status);
    // Once the transfer is accepted, the completion owns f, and the local status is not looked at.
    if (sent) return TRUE;
    *failure = MapLowerStatus(status);
    return FALSE;
}

// ---- Query -----------------------------------------------------------------

void QueryEnd(FlashMedia* f, MediaStatus status, BOOLEAN idOk, ULONG row, BOOLEAN changed) {
    // The operation is read before EndOperation resets it to idle. Its value (kOpQueryReadCapacity
    // or kOpQueryTestUnitReady) equals the purpose code, so it is passed on as the purpose.
    const ULONG purpose = ULONG(InterlockedCompareExchange(&f->operation, 0, 0));
    // Only the caller that wins EndOperation reports, so the adapter hears of each query once.
    if (!EndOperation(f)) return;
    FlashQueryDone(f->adapter, purpose, status, idOk, row, changed);
}

// Ends with the identification kept before the serial number was asked for.
void QueryEndKept(FlashMedia* f) {
    // The changed flag is the byte stored from the identification reply. It is reported even when
    // the serial read failed.
    QueryEnd(f, f->savedStatus, f->savedIdOk, f->savedRow, f->changed[f->queryMedia] != 0);
}

void QueryFail(FlashMedia* f, MediaStatus status) { QueryEnd(f, status, FALSE, kGeometryRowUnknown, FALSE); }

void PowerEnd(FlashMedia* f, MediaStatus status, BOOLEAN ok) {
    // As in QueryEnd, a second caller trying to end the same check reports nothing.
    if (!EndOperation(f)) return;
    PowerCheckDone(f->adapter, status, ok);
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------

ULONG FlashGeometryRow(UCHAR maker, UCHAR code) {
    // A nonzero maker selects the row by device code, through kDeviceCodeRows. For example, code
    // 0x73 gives row 1, and an unlisted code gives kGeometryRowUnknown.
    if (maker != 0) {
        for (const DeviceCodeRow& d : kDeviceCodeRows)
            if (d.code == code) return d.row;
        return kGeometryRowUnknown;
    }
    if (code == kSizeCodeRow0) return 0;
    // Size code 2 is row 0, and other codes must be nonzero multiples of 4 below 4 x 33. For
    // example, 8 gives row 2, 128 gives row 32, and 6 or 132 give kGeometryRowUnknown.
    if (code != 0 && code % kSizeCodeStep == 0 && code / kSizeCodeStep < kGeometryRows) return code / kSizeCodeStep;
    return kGeometryRowUnknown;
}

// Any other maker code, including 0, maps to index 2.
ULONG FlashMakerIndex(UCHAR maker) { return maker == 0x98 ? 0 : maker == 0xEC ? 1 : 2; }

ULONG PacketBytes(ULONG bytes) { return wire::packets(bytes) * wire::kPacket; }

void BeginOperation(FlashMedia* f, FlashOperation op) {
    // The step is cleared before the operation is published with a full barrier, so a completion
    // that sees the new operation never sees a stale step. No check is made for an operation
    // already running.
    f->step = 0;
    InterlockedExchange(&f->operation, LONG(op));
}

BOOLEAN EndOperation(FlashMedia* f) {
    // The loop tries to swap the observed operation to idle. If another thread changed it in
    // between, it retries with the value seen. It returns FALSE once the operation is idle, so a
    // racing completion and failure path cannot both end it.
    for (LONG current = InterlockedCompareExchange(&f->operation, 0, 0); current != kOpIdle;) {
        const LONG seen = InterlockedCompareExchange(&f->operation, kOpIdle, current);
        if (seen == current) {
            f->step = 0;
            return TRUE;
        }
        current = seen;
    }
    return FALSE;
}

ULONG BuildFlashFrame(FlashMedia* f, UCHAR opcode, ULONG address, ULONG pageLength, ULONG count, ULONG blockBytes,
                      ULONG packets, ULONG mediaNumber) {
    const wire::FrameShape* shape = wire::frameShape(wire::CMD_CLASS_FLASH, opcode);
    wire::Frame frame;
    frame.cls = wire::CMD_CLASS_FLASH;
    frame.op = opcode;
    // The device code is read from the adapter each time. Below 0x101, or when wire::frameShape
    // knows no shape for the opcode (null), the flag stays 0.
    frame.flag = AdapterDeviceInfo(f->adapter, wire::kInfoKindDeviceCode) >= kFirstFlaggedVersion && shape
                     ? shape->direction
                     : 0;
    frame.unit = mediaNumber;
    frame.address = address;
    frame.pageLength = pageLength;
    frame.count = count;
    frame.blockBytes = blockBytes;
    frame.packets = packets;
    const wire::FrameBytes bytes = wire::encodeFrame(frame);
    // The whole buffer is zeroed first, so no bytes of an earlier frame or reply remain past the
    // new frame.
    std::memset(f->command, 0, kCommandBytes);
    std::memcpy(f->command, bytes.bytes.data(), bytes.length);
    return bytes.length;
}

BOOLEAN FlashSendTo(FlashMedia* f, ULONG step, PVOID buffer, ULONG length, MediaStatus* failure) {
    return Send(f, step, buffer, length, TRUE, failure);
}

BOOLEAN FlashReceive(FlashMedia* f, ULONG step, PVOID buffer, ULONG length, MediaStatus* failure) {
    return Send(f, step, buffer, length, FALSE, failure);
}

// ---- Life cycle --------------------------------------------------------------

FlashMedia* FlashCreate(AdapterExtension* ext, LowerChannel* channel) {
    auto* f = static_cast<FlashMedia*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FlashMedia), kPoolTag));
    if (!f) return nullptr;
    // Zeroing sets every buffer pointer to null and the operation to kOpIdle. This lets
    // FlashDestroy free whichever allocations succeeded.
    std::memset(static_cast<void*>(f), 0, sizeof(FlashMedia));
    f->channel = channel;
    f->adapter = ext;
    f->command = PoolArray<UCHAR>(kCommandBytes);
    f->block = PoolArray<UCHAR>(kMaxPagesPerBlock * kDataBytes);
    f->pages = PoolArray<UCHAR>(kMaxPagesPerBlock * kPageBytes);
    f->transfer = PoolArray<UCHAR>(kTransferBytes);
    f->usedMap = PoolArray<UCHAR>(kMaxPhysicalBlocks);
    f->logicalMap = PoolArray<USHORT>(kMaxLogicalBlocks);
    f->blockFacts = PoolArray<UCHAR>(kMaxPhysicalBlocks);
    // This is a scratch buffer for the registry reads, needed only during creation.
    PUCHAR info = PoolArray<UCHAR>(kRegistryBuffer);
    if (!f->command || !f->block || !f->pages || !f->transfer || !f->usedMap || !f->logicalMap || !f->blockFacts ||
        !info) {
        FreeIf(info);
        FlashDestroy(f);
        return nullptr;
    }
    // Every physical block starts free, and every logical block starts unmapped (kNoBlock), until
    // mapping fills the maps.
    std::memset(f->usedMap, sm::BLOCK_FREE, kMaxPhysicalBlocks);
    std::memset(f->blockFacts, 0, kMaxPhysicalBlocks);
    for (ULONG i = 0; i < kMaxLogicalBlocks; ++i) f->logicalMap[i] = kNoBlock;
    // The registry is read once per row, as each row's block size differs.
    for (ULONG row = 0; row < kGeometryRows; ++row)
        f->reserved[row] = ReservedBlocks(kFlashGeometry[row].pagesPerBlock, info);
    FreeIf(info);
    return f;
}

void FlashDestroy(FlashMedia* flash) {
    // Null is accepted. The buffers are freed before the object because their pointers live in it.
    if (!flash) return;
    FreeIf(flash->command);
    FreeIf(flash->block);
    FreeIf(flash->pages);
    FreeIf(flash->transfer);
    FreeIf(flash->usedMap);
    FreeIf(flash->logicalMap);
    FreeIf(flash->blockFacts);
    ExFreePoolWithTag(flash, kPoolTag);
}

PUCHAR FlashTransferBuffer(FlashMedia* flash) { return flash->transfer; }

void FlashContinue(FlashMedia* flash, NTSTATUS status) {
    if (!flash) return;
    // This runs for each lower completion. It dispatches on the current operation to its step
    // routine, which then dispatches on f->step.
    const OperationEntry* op = OperationOf(ULONG(InterlockedCompareExchange(&flash->operation, 0, 0)));
    if (!op) return;  // idle: the completion belongs to the card layer
    op->step(flash, status);
}

// ---- Identification ------------------------------------------------------------

void FlashQuery(FlashMedia* flash, ULONG mediaNumber, ULONG purpose) {
    FlashMedia* f = flash;
    // Any purpose other than kQueryReadCapacity runs as the test-unit-ready query.
    BeginOperation(f, purpose == kQueryReadCapacity ? kOpQueryReadCapacity : kOpQueryTestUnitReady);
    f->currentIdCommand = kIdCommandReadId;
    f->queryMedia = mediaNumber;
    // The operation is begun before this check, so that QueryFail can end it and report.
    if (mediaNumber >= kMediaNumbers) {
        // queryMedia is reset so that no later use indexes changed[] out of range.
        f->queryMedia = 0;
        QueryFail(f, MEDIA_NO_MEDIA);  // no such flash: its flag would lie outside the table
        return;
    }
    const ULONG length = BuildFlashFrame(f, wire::CMD_READ_ID, 0, 0, 0, 0, 0, mediaNumber);
    MediaStatus failure;
    // If the send fails, the query ends at once. Otherwise it continues in FlashQueryStep at
    // kQueryIdSent.
    if (!FlashSendTo(f, kQueryIdSent, f->command, length, &failure)) QueryFail(f, failure);
}

void FlashQueryStep(FlashMedia* f, NTSTATUS status) {
    MediaStatus failure;
    switch (f->step) {
        case kQueryIdSent:
            if (status != STATUS_SUCCESS) return QueryFail(f, MapLowerStatus(status));
            // The reply is read into the same command buffer, overwriting the frame just sent.
            if (!FlashReceive(f, kQueryIdReply, f->command, kReplyBytes, &failure)) QueryFail(f, failure);
            return;
        case kQueryIdReply: {
            if (status != STATUS_SUCCESS) return QueryFail(f, MapLowerStatus(status));
            const wire::IdReply id = wire::decodeIdReply(f->command);
            const UCHAR changed = f->command[wire::kIdChangedAt];
            // A reply status of 0 marks a good identification. Otherwise the row stays
            // kGeometryRowUnknown, yet the query still reports MEDIA_OK.
            f->savedIdOk = id.status == 0;
            f->savedStatus = MEDIA_OK;
            f->savedRow = kGeometryRowUnknown;
            if (f->savedIdOk) {
                f->savedMaker = FlashMakerIndex(id.maker);
                f->savedRow = FlashGeometryRow(id.maker, id.device);
            }
            f->changed[f->queryMedia] = changed;
            // Devices below 0x102 still have the changed byte stored, but the query reports the
            // medium as not changed and reads no serial.
            if (AdapterDeviceInfo(f->adapter, wire::kInfoKindDeviceCode) < kFirstSerialVersion)
                return QueryEnd(f, MEDIA_OK, f->savedIdOk, f->savedRow, FALSE);
            if (changed == 0) return QueryEndKept(f);
            // A changed medium: its serial number goes to the adapter first.
            f->currentIdCommand = kIdCommandReadSerial;
            const ULONG length = BuildFlashFrame(f, wire::CMD_READ_SERIAL, 0, 0, 0, 0, 0, f->queryMedia);
            // A failed serial send still ends with the kept identification, so the serial number
            // never decides the query's result.
            if (!FlashSendTo(f, kQuerySerialSent, f->command, length, &failure)) QueryEndKept(f);
            return;
        }
        case kQuerySerialSent:
            // The reply is only requested when the send succeeded, because || stops at the first
            // true test.
            if (status != STATUS_SUCCESS || !FlashReceive(f, kQuerySerialReply, f->command, kReplyBytes, &failure))
                QueryEndKept(f);
            return;
        case kQuerySerialReply:
            // The serial is stored only on success. Either way the query ends with the
            // identification saved at kQueryIdReply.
            if (status == STATUS_SUCCESS) {
                const auto serial =
                    wire::decodeSerialReply(std::span<const UCHAR, wire::kSerialReply>(f->command, wire::kSerialReply));
                AdapterStoreSerial(f->adapter, kMediaFlash, f->queryMedia, serial.data(), ULONG(serial.size()));
            }
            return QueryEndKept(f);
        // Any other step means the state is out of sequence, and the query fails as MEDIA_STUCK.
        default: return QueryFail(f, MEDIA_STUCK);
    }
}

// ---- Power -----------------------------------------------------------------------

void FlashPowerCheck(FlashMedia* flash) {
    FlashMedia* f = flash;
    BeginOperation(f, kOpPowerCheck);
    std::memset(f->command, 0, kCommandBytes);
    // The power frame is built by hand rather than by BuildFlashFrame: a 24-bit little-endian
    // command code, with 3 bytes sent.
    le::put24(f->command, wire::CMD_GET_POWER);
    MediaStatus failure;
    if (!FlashSendTo(f, kPowerSent, f->command, 3, &failure)) PowerEnd(f, failure, FALSE);
}

void FlashPowerStep(FlashMedia* f, NTSTATUS status) {
    // Any failed transfer, whether the send or the reply, ends the check with ok FALSE.
    if (status != STATUS_SUCCESS) return PowerEnd(f, MapLowerStatus(status), FALSE);
    MediaStatus failure;
    if (f->step == kPowerSent) {
        if (!FlashReceive(f, kPowerReply, f->command, kReplyBytes, &failure)) PowerEnd(f, failure, FALSE);
        return;
    }
    // This is reached at any step other than kPowerSent. Power counts as ok when the first three
    // reply bytes read as 0.
    PowerEnd(f, MEDIA_OK, le::get24(f->command) == 0);
}

// ---- Capacity ----------------------------------------------------------------------

void FlashCapacity(const FlashMedia* flash, ULONG geometryRow, BOOLEAN systemAreaFound, ULONG* blockCount,
                   ULONG* blockSize, ULONG* pageSize) {
    *blockSize = kDataBytes;
    *pageSize = kPageBytes;
    *blockCount = 0;
    // An unknown row, including kGeometryRowUnknown, reports 0 blocks, while block and page sizes
    // are still set.
    if (geometryRow >= kGeometryRows) return;
    const FlashGeometry& g = kFlashGeometry[geometryRow];
    ULONG logical = g.logicalBlocks;
    // Reserved blocks are subtracted only when the system area was found. More reserved than
    // logical blocks gives 0 rather than wrapping. For example, row 1 with 7 reserved gives 993
    // logical blocks, and *blockCount = 32 x 993 = 31776 pages of 512 bytes.
    if (systemAreaFound) logical = flash->reserved[geometryRow] < logical ? logical - flash->reserved[geometryRow] : 0;
    // A map of this row may show fewer, so that every zone keeps a free block
    // for the new copies of the writes.
    if (flash->mapComplete && flash->mapRow == geometryRow && flash->mapLogicalLimit < logical)
        logical = flash->mapLogicalLimit;
    *blockCount = g.pagesPerBlock * logical;
}
