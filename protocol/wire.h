// The wire format between the host software and the player: the control codes of
// the USB function driver, its 16-byte control record, the command frames of the
// player's device code with their replies, and the two chip generations. Shared
// by the device access library, the miniport driver, the USB driver stand-in and
// the simulated player, so that both ends of every exchange agree by construction:
// each record has one shape here and one encode/decode pair.
//
// A frame is a run of 24-bit little-endian words. Word 0 is opcode, class and
// direction flag; wider fields sit at fixed byte offsets, some across word
// boundaries; bytes no field names are zero.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/bytes.h"

namespace wire {

// Control codes: device type 0x22, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr std::uint32_t ctlCode(std::uint32_t function) { return (0x22u << 16) | (function << 2); }
constexpr std::uint32_t IOCTL_MP3_GET_USER_DATA = ctlCode(0x800);
constexpr std::uint32_t IOCTL_MP3_SET_USER_DATA = ctlCode(0x801);
constexpr std::uint32_t IOCTL_MP3_RECONFIGURE = ctlCode(0x802);
constexpr std::uint32_t IOCTL_MP3_GET_DEVICE_VERSION = ctlCode(0x806);
constexpr std::uint32_t IOCTL_MP3_GET_DEVICE_STATUS = ctlCode(0x807);
constexpr std::uint32_t IOCTL_MP3_GET_CHIP_ID = ctlCode(0x808);
static_assert(IOCTL_MP3_GET_USER_DATA == 0x222000);
static_assert(IOCTL_MP3_GET_CHIP_ID == 0x222020);

// The control record: four 32-bit little-endian fields, read and written whole.
constexpr std::uint32_t kUserDataBytes = 16;
struct UserData {
    std::uint32_t hostBusy = 0, formatStatus = 0, allowEject = 0, reserved = 0;
    bool operator==(const UserData&) const = default;
};
inline std::array<std::uint8_t, kUserDataBytes> encodeUserData(const UserData& d) {
    std::array<std::uint8_t, kUserDataBytes> raw{};
    le::put32(&raw[0], d.hostBusy);
    le::put32(&raw[4], d.formatStatus);
    le::put32(&raw[8], d.allowEject);
    le::put32(&raw[12], d.reserved);
    return raw;
}
// `raw` holds at least kUserDataBytes.
inline UserData decodeUserData(const std::uint8_t* raw) {
    return {le::get32(&raw[0]), le::get32(&raw[4]), le::get32(&raw[8]), le::get32(&raw[12])};
}

// Command classes and direction flags (byte 1 and byte 2 of word 0).
constexpr std::uint8_t CMD_CLASS_DEVICE = 0;
constexpr std::uint8_t CMD_CLASS_FLASH = 1;
constexpr std::uint8_t CMD_CLASS_CARD = 2;
constexpr std::uint8_t DIR_TO_HOST = 0x80;
constexpr std::uint8_t DIR_TO_DEVICE = 0x40;

// Class 0 opcodes.
constexpr std::uint8_t CMD_GET_INFO = 0x03;
constexpr std::uint8_t CMD_GET_POWER = 0x0A;
constexpr std::uint8_t CMD_GET_CHIP = 0x0C;
// Class 1 opcodes.
constexpr std::uint8_t CMD_WRITE_PAGE = 0x00;
constexpr std::uint8_t CMD_WRITE_PAGES = 0x01;
constexpr std::uint8_t CMD_READ_PAGES = 0x03;
constexpr std::uint8_t CMD_ERASE_BLOCK = 0x04;
constexpr std::uint8_t CMD_READ_ID = 0x06;
constexpr std::uint8_t CMD_READ_SPARE_INFO = 0x0C;
constexpr std::uint8_t CMD_READ_SERIAL = 0x0D;  // never carries a direction flag
// Class 2 opcodes (memory card).
constexpr std::uint8_t CMD_CARD_DETECT = 0;
constexpr std::uint8_t CMD_CARD_STATUS = 1;
constexpr std::uint8_t CMD_CARD_READ_CID = 2;
constexpr std::uint8_t CMD_CARD_READ_OCR = 3;
constexpr std::uint8_t CMD_CARD_READ_CSD = 4;
constexpr std::uint8_t CMD_CARD_PROGRAM_CSD = 5;
constexpr std::uint8_t CMD_CARD_READ_BLOCK = 6;
constexpr std::uint8_t CMD_CARD_READ_BLOCKS = 7;
constexpr std::uint8_t CMD_CARD_WRITE_BLOCK = 8;
constexpr std::uint8_t CMD_CARD_WRITE_BLOCKS = 9;
constexpr std::uint8_t CMD_CARD_ERASE = 10;
constexpr std::uint8_t CMD_CARD_READ_SERIAL = 0x0B;

// Where a field sits in a frame: byte offset and width in bytes (0 = the frame has no such field).
struct FieldAt {
    std::uint8_t at = 0, width = 0;
};

// The shape of one command frame. `direction` is the flag the frame carries when
// its class carries flags at all (class 0 never; class 1 only for device code after
// 0x100; class 2 always, the two card queries that move no data carrying none).
struct FrameShape {
    std::uint8_t cls, op;
    const char* name;
    std::uint8_t length;
    std::uint8_t direction;
    FieldAt unit;         // flash chip (CMD_READ_ID), media number (page frames), card slot (class 2)
    FieldAt address;      // medium byte address of a page or block; byte address of a card sector
    FieldAt pageLength;   // bytes a page takes in a transfer, data and spare
    FieldAt count;        // pages, blocks (spare info), pages of the block (erase) or card sectors
    FieldAt blockBytes;   // data bytes per block (spare info)
    FieldAt packets;      // 64-byte packets of the reply or of the data that follows
    FieldAt lastAddress;  // byte address of the last sector (card erase)
    FieldAt payload;      // bytes carried in the frame itself (the card's CSD)
};

constexpr std::uint32_t kMaxFrame = 24;
constexpr std::uint32_t kCsdBytes = 16;

// Every frame the device code executes.
constexpr FrameShape kFrameShapes[] = {
    // class 0: the device itself
    {.cls = CMD_CLASS_DEVICE, .op = CMD_GET_INFO, .name = "CMD_GET_INFO", .length = 3, .direction = 0},
    {.cls = CMD_CLASS_DEVICE, .op = CMD_GET_POWER, .name = "CMD_GET_POWER", .length = 3, .direction = 0},
    {.cls = CMD_CLASS_DEVICE, .op = CMD_GET_CHIP, .name = "CMD_GET_CHIP", .length = 3, .direction = 0},
    // class 1: the internal flash
    {.cls = CMD_CLASS_FLASH,
     .op = CMD_READ_ID,
     .name = "CMD_READ_ID",
     .length = 6,
     .direction = DIR_TO_HOST,
     .unit = {3, 1}},
    {.cls = CMD_CLASS_FLASH, .op = CMD_READ_SERIAL, .name = "CMD_READ_SERIAL", .length = 6, .unit = {3, 1}},
    {.cls = CMD_CLASS_FLASH,
     .op = CMD_READ_PAGES,
     .name = "CMD_READ_PAGES",
     .length = 21,
     .direction = DIR_TO_HOST,
     .unit = {18, 1},
     .address = {3, 4},
     .pageLength = {9, 3},
     .count = {12, 3},
     .packets = {15, 3}},
    {.cls = CMD_CLASS_FLASH,
     .op = CMD_READ_SPARE_INFO,
     .name = "CMD_READ_SPARE_INFO",
     .length = 24,
     .direction = DIR_TO_HOST,
     .unit = {21, 1},
     .address = {3, 4},
     .pageLength = {9, 3},
     .count = {12, 3},
     .blockBytes = {15, 3},
     .packets = {18, 3}},
    {.cls = CMD_CLASS_FLASH,
     .op = CMD_ERASE_BLOCK,
     .name = "CMD_ERASE_BLOCK",
     .length = 15,
     .direction = DIR_TO_DEVICE,
     .unit = {12, 1},
     .address = {3, 4},
     .count = {9, 2}},
    {.cls = CMD_CLASS_FLASH,
     .op = CMD_WRITE_PAGE,
     .name = "CMD_WRITE_PAGE",
     .length = 15,
     .direction = DIR_TO_DEVICE,
     .unit = {12, 1},
     .address = {3, 4},
     .pageLength = {9, 2}},
    {.cls = CMD_CLASS_FLASH,
     .op = CMD_WRITE_PAGES,
     .name = "CMD_WRITE_PAGES",
     .length = 21,
     .direction = DIR_TO_DEVICE,
     .unit = {18, 1},
     .address = {3, 4},
     .pageLength = {9, 3},
     .count = {12, 3},
     .packets = {15, 3}},
    // class 2: the memory card
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_DETECT,
     .name = "CMD_CARD_DETECT",
     .length = 6,
     .direction = 0,
     .unit = {3, 1}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_STATUS,
     .name = "CMD_CARD_STATUS",
     .length = 6,
     .direction = 0,
     .unit = {3, 1}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_READ_CID,
     .name = "CMD_CARD_READ_CID",
     .length = 6,
     .direction = DIR_TO_HOST,
     .unit = {3, 1}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_READ_OCR,
     .name = "CMD_CARD_READ_OCR",
     .length = 6,
     .direction = DIR_TO_HOST,
     .unit = {3, 1}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_READ_CSD,
     .name = "CMD_CARD_READ_CSD",
     .length = 6,
     .direction = DIR_TO_HOST,
     .unit = {3, 1}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_PROGRAM_CSD,
     .name = "CMD_CARD_PROGRAM_CSD",
     .length = 24,
     .direction = DIR_TO_DEVICE,
     .unit = {3, 1},
     .payload = {6, kCsdBytes}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_READ_BLOCK,
     .name = "CMD_CARD_READ_BLOCK",
     .length = 12,
     .direction = DIR_TO_HOST,
     .unit = {3, 1},
     .address = {6, 4}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_READ_BLOCKS,
     .name = "CMD_CARD_READ_BLOCKS",
     .length = 15,
     .direction = DIR_TO_HOST,
     .unit = {3, 1},
     .address = {6, 4},
     .count = {12, 2}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_WRITE_BLOCK,
     .name = "CMD_CARD_WRITE_BLOCK",
     .length = 12,
     .direction = DIR_TO_DEVICE,
     .unit = {3, 1},
     .address = {6, 4}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_WRITE_BLOCKS,
     .name = "CMD_CARD_WRITE_BLOCKS",
     .length = 15,
     .direction = DIR_TO_DEVICE,
     .unit = {3, 1},
     .address = {6, 4},
     .count = {12, 2}},
    {.cls = CMD_CLASS_CARD,
     .op = CMD_CARD_ERASE,
     .name = "CMD_CARD_ERASE",
     .length = 18,
     .direction = DIR_TO_DEVICE,
     .unit = {3, 1},
     .address = {6, 4},
     .lastAddress = {12, 4}},
    {.cls = CMD_CLASS_CARD, .op = CMD_CARD_READ_SERIAL, .name = "CMD_CARD_READ_SERIAL", .length = 6, .unit = {3, 1}},
};

constexpr const FrameShape* frameShape(std::uint8_t cls, std::uint8_t op) {
    for (const FrameShape& s : kFrameShapes)
        if (s.cls == cls && s.op == op) return &s;
    return nullptr;
}

// The values of a frame, by name. Fields its shape does not have stay unused.
struct Frame {
    std::uint8_t cls = 0, op = 0, flag = 0;
    std::uint32_t unit = 0, address = 0, pageLength = 0, count = 0, blockBytes = 0, packets = 0, lastAddress = 0;
    std::array<std::uint8_t, kCsdBytes> payload{};
};

// A frame as sent: its first `length` bytes.
struct FrameBytes {
    std::array<std::uint8_t, kMaxFrame> bytes{};
    std::uint32_t length = 0;
    std::span<const std::uint8_t> span() const { return std::span(bytes).first(length); }
};

// Encodes a frame of a known class and opcode (an unknown one gives an empty frame).
inline FrameBytes encodeFrame(const Frame& f) {
    FrameBytes out;
    const FrameShape* s = frameShape(f.cls, f.op);
    if (!s) return out;
    out.length = s->length;
    std::uint8_t* p = out.bytes.data();
    p[0] = f.op, p[1] = f.cls, p[2] = f.flag;
    auto put = [p](FieldAt at, std::uint32_t v) { le::put(p + at.at, at.width, v); };
    put(s->unit, f.unit);
    put(s->address, f.address);
    put(s->pageLength, f.pageLength);
    put(s->count, f.count);
    put(s->blockBytes, f.blockBytes);
    put(s->packets, f.packets);
    put(s->lastAddress, f.lastAddress);
    for (std::size_t i = 0; i < s->payload.width; ++i) p[s->payload.at + i] = f.payload[i];
    return out;
}

// Decodes the fields of a frame whose bytes have its shape's exact length.
inline Frame decodeFrame(const FrameShape& s, std::span<const std::uint8_t> bytes) {
    Frame f;
    const std::uint8_t* p = bytes.data();
    f.op = p[0], f.cls = p[1], f.flag = p[2];
    auto get = [p](FieldAt at) { return le::get(p + at.at, at.width); };
    f.unit = get(s.unit);
    f.address = get(s.address);
    f.pageLength = get(s.pageLength);
    f.count = get(s.count);
    f.blockBytes = get(s.blockBytes);
    f.packets = get(s.packets);
    f.lastAddress = get(s.lastAddress);
    for (std::size_t i = 0; i < s.payload.width; ++i) f.payload[i] = p[s.payload.at + i];
    return f;
}

// Reply lengths in bytes, before rounding up to whole packets.
constexpr std::uint32_t kGetInfoReply = 64, kGetPowerReply = 3, kGetChipReply = 3, kReadIdReply = 6, kEraseReply = 6,
                        kSpareInfoEntry = 6;
constexpr std::uint32_t kPacket = 64;
constexpr std::uint32_t packets(std::uint32_t bytes) { return (bytes + kPacket - 1) / kPacket; }

// CMD_GET_INFO: an entry count, then (kind, value) entries of two 24-bit words.
// Kind 1 is the version of the device code; the kind 0 value tells chip
// identification whether the device code knows CMD_GET_CHIP; kind 2 is the
// version of the card commands (the driver reads a card's serial number only
// from 0x101 on).
constexpr std::uint32_t kInfoKindIdentification = 0, kInfoKindDeviceCode = 1, kInfoKindCardCode = 2;
constexpr std::uint32_t kInfoKindChip = kInfoKindCardCode;  // the earlier name of kind 2
struct InfoEntry {
    std::uint32_t kind, value;
};
constexpr std::uint32_t kInfoEntryBytes = 6;
constexpr std::uint32_t kMaxInfoEntries = (kGetInfoReply - 3) / kInfoEntryBytes;
inline std::array<std::uint8_t, kGetInfoReply> encodeInfoReply(std::span<const InfoEntry> entries) {
    std::array<std::uint8_t, kGetInfoReply> r{};
    const std::size_t n = entries.size() < kMaxInfoEntries ? entries.size() : kMaxInfoEntries;
    le::put24(&r[0], std::uint32_t(n));
    for (std::size_t i = 0; i < n; ++i) {
        le::put24(&r[3 + i * kInfoEntryBytes], entries[i].kind);
        le::put24(&r[6 + i * kInfoEntryBytes], entries[i].value);
    }
    return r;
}
// The value of the first entry of `kind` among the entries the reply counts and holds.
inline std::optional<std::uint32_t> infoValue(std::span<const std::uint8_t> reply, std::uint32_t kind) {
    if (reply.size() < 3) return std::nullopt;
    const std::uint32_t count = le::get24(reply.data());
    for (std::size_t i = 0; i < count && 3 + (i + 1) * kInfoEntryBytes <= reply.size(); ++i)
        if (le::get24(&reply[3 + i * kInfoEntryBytes]) == kind) return le::get24(&reply[6 + i * kInfoEntryBytes]);
    return std::nullopt;
}

// CMD_GET_POWER: one 24-bit power state, 0 = battery sufficient.
inline std::array<std::uint8_t, kGetPowerReply> encodePowerReply(std::uint32_t power) {
    std::array<std::uint8_t, kGetPowerReply> r{};
    le::put24(r.data(), power);
    return r;
}
inline std::uint32_t decodePowerReply(const std::uint8_t* reply) { return le::get24(reply); }

// CMD_GET_CHIP: the chip model code in bits 8-23 of one word.
inline std::array<std::uint8_t, kGetChipReply> encodeChipReply(std::uint32_t modelCode) {
    std::array<std::uint8_t, kGetChipReply> r{};
    le::put24(r.data(), modelCode << 8);
    return r;
}
inline std::uint32_t decodeChipReply(const std::uint8_t* reply) { return (le::get24(reply) >> 8) & 0xFFFF; }

// CMD_READ_ID: a 24-bit status (0 = valid), then the maker and device codes.
struct IdReply {
    std::uint32_t status = 0;
    std::uint8_t maker = 0, device = 0;
};
inline std::array<std::uint8_t, kReadIdReply> encodeIdReply(const IdReply& id) {
    std::array<std::uint8_t, kReadIdReply> r{};
    le::put24(r.data(), id.status);
    r[3] = id.maker, r[4] = id.device;
    return r;
}
inline IdReply decodeIdReply(const std::uint8_t* reply) { return {le::get24(reply), reply[3], reply[4]}; }
// Byte 6 of the CMD_READ_ID reply, past the six bytes the library reads: non-zero
// on the first identification after the device code started or the flash changed.
constexpr std::size_t kIdChangedAt = 6;

// CMD_READ_SERIAL and CMD_CARD_READ_SERIAL: one 64-byte packet, byte 0 the length
// of the serial number, the serial number from byte 3.
constexpr std::uint32_t kSerialReply = 64;
constexpr std::size_t kSerialAt = 3;
constexpr std::size_t kMaxSerialBytes = kSerialReply - kSerialAt;
// A serial number longer than a reply holds is refused, not cut: the reply then
// carries length 0.
inline std::array<std::uint8_t, kSerialReply> encodeSerialReply(std::span<const std::uint8_t> serial) {
    std::array<std::uint8_t, kSerialReply> r{};
    if (serial.size() > kMaxSerialBytes) return r;
    r[0] = std::uint8_t(serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) r[kSerialAt + i] = serial[i];
    return r;
}
// The serial number a reply carries; a length byte past the packet's end is cut to it.
inline std::span<const std::uint8_t> decodeSerialReply(std::span<const std::uint8_t, kSerialReply> reply) {
    const std::size_t n = reply[0] < kMaxSerialBytes ? reply[0] : kMaxSerialBytes;
    return reply.subspan(kSerialAt, n);
}

// CMD_ERASE_BLOCK: a 24-bit erase status (0 = erased) and a detail byte.
struct EraseReply {
    std::uint32_t status = 0;
    std::uint8_t detail = 0;
};
inline std::array<std::uint8_t, kEraseReply> encodeEraseReply(const EraseReply& e) {
    std::array<std::uint8_t, kEraseReply> r{};
    le::put24(r.data(), e.status);
    r[3] = e.detail;
    return r;
}
inline EraseReply decodeEraseReply(const std::uint8_t* reply) { return {le::get24(reply), reply[3]}; }

// CMD_READ_SPARE_INFO: per block, from the spare area of its page 0: the data
// status, the block status, bytes 6-7 and the second copy of the block address
// field (bytes 11-12).
constexpr std::size_t kSpareInfoFrom[kSpareInfoEntry] = {4, 5, 6, 7, 11, 12};
inline void encodeSpareInfoEntry(const std::uint8_t* spare, std::uint8_t* entry) {
    for (std::size_t i = 0; i < kSpareInfoEntry; ++i) entry[i] = spare[kSpareInfoFrom[i]];
}

// Class 2 replies open with the card's status byte (0 = the command succeeded;
// 0xFF from an empty slot), then carry their data from byte 3 on.
constexpr std::uint32_t kCardDetectReply = 15, kCardStatusReply = 3, kCardRegisterReply = 21, kCardOcrReply = 9,
                        kCardResultReply = 3;
constexpr std::size_t kCardDataAt = 3;
constexpr std::uint32_t kCidBytes = 18;

// CMD_CARD_DETECT: status, sectors (32-bit at 3), card type (9), erase unit in sectors (12).
struct CardDetectReply {
    std::uint8_t status = 0;
    std::uint32_t sectors = 0;
    std::uint8_t type = 0, eraseUnit = 0;
};
inline std::array<std::uint8_t, kCardDetectReply> encodeCardDetectReply(const CardDetectReply& d) {
    std::array<std::uint8_t, kCardDetectReply> r{};
    r[0] = d.status;
    le::put32(&r[kCardDataAt], d.sectors);
    r[9] = d.type, r[12] = d.eraseUnit;
    return r;
}
inline CardDetectReply decodeCardDetectReply(const std::uint8_t* reply) {
    return {reply[0], le::get32(&reply[kCardDataAt]), reply[9], reply[12]};
}
// Byte 15 of the CMD_CARD_DETECT reply, past the fifteen bytes the library reads:
// non-zero on the first detection after a card was inserted or removed, or after
// the device code started with a card in the slot.
constexpr std::size_t kCardChangedAt = 15;

// CMD_CARD_STATUS: the card's 16-bit status word, and no status byte.
inline std::array<std::uint8_t, kCardStatusReply> encodeCardStatusReply(std::uint16_t cardStatus) {
    std::array<std::uint8_t, kCardStatusReply> r{};
    le::put16(r.data(), cardStatus);
    return r;
}
inline std::uint16_t decodeCardStatusReply(const std::uint8_t* reply) { return le::get16(reply); }

// CMD_CARD_READ_CID, CMD_CARD_READ_CSD: status, then the register's bytes.
inline std::array<std::uint8_t, kCardRegisterReply> encodeCardRegisterReply(std::uint8_t status,
                                                                            std::span<const std::uint8_t> reg) {
    std::array<std::uint8_t, kCardRegisterReply> r{};
    r[0] = status;
    for (std::size_t i = 0; i < reg.size() && kCardDataAt + i < r.size(); ++i) r[kCardDataAt + i] = reg[i];
    return r;
}

// CMD_CARD_READ_OCR: status, then the 32-bit operating conditions register.
inline std::array<std::uint8_t, kCardOcrReply> encodeCardOcrReply(std::uint8_t status, std::uint32_t ocr) {
    std::array<std::uint8_t, kCardOcrReply> r{};
    r[0] = status;
    le::put32(&r[kCardDataAt], ocr);
    return r;
}
inline std::uint32_t decodeCardOcrReply(const std::uint8_t* reply) { return le::get32(&reply[kCardDataAt]); }

// CMD_CARD_PROGRAM_CSD, CMD_CARD_ERASE: the status byte alone.
inline std::array<std::uint8_t, kCardResultReply> encodeCardResultReply(std::uint8_t status) { return {status, 0, 0}; }

// The two controller generations: the model number people and the sidecar use,
// the chip identifier the USB driver reports and the library returns from its
// chip query, and the model code the device code puts in its CMD_GET_CHIP reply.
constexpr unsigned kChip2600 = 2600, kChip2610 = 2610;
constexpr std::uint32_t kChipId2600 = 0x26000001;
constexpr std::uint32_t kChipId2610 = 0x26100001;
constexpr std::uint32_t kModelCode2600 = 0x2600;
constexpr std::uint32_t kModelCode2610 = 0x2610;
constexpr std::uint32_t chipIdOf(unsigned chip) { return chip == kChip2610 ? kChipId2610 : kChipId2600; }
constexpr std::uint32_t modelCodeOf(unsigned chip) { return chip == kChip2610 ? kModelCode2610 : kModelCode2600; }

}  // namespace wire
