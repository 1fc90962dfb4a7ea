// The wire format between the host software and the player: the control codes of
// the USB function driver, its 16-byte control record, the command frames of the
// player's device code and the two chip generations. Shared by the device access
// library, the miniport driver, the USB driver stand-in and the simulated player,
// so that both ends of every exchange agree by construction.
#pragma once
#include <cstdint>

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

constexpr std::uint32_t kUserDataBytes = 16;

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

// Class 2 frames: length and the direction flag each carries. Only the two card
// queries that move no data in either direction carry no flag.
struct CardFrameShape {
    std::uint32_t length;
    std::uint8_t flag;
    const char* name;
};
constexpr CardFrameShape cardFrameShape(std::uint8_t op) {
    switch (op) {
        case CMD_CARD_DETECT: return {6, 0, "CMD_CARD_DETECT"};
        case CMD_CARD_STATUS: return {6, 0, "CMD_CARD_STATUS"};
        case CMD_CARD_READ_CID: return {6, DIR_TO_HOST, "CMD_CARD_READ_CID"};
        case CMD_CARD_READ_OCR: return {6, DIR_TO_HOST, "CMD_CARD_READ_OCR"};
        case CMD_CARD_READ_CSD: return {6, DIR_TO_HOST, "CMD_CARD_READ_CSD"};
        case CMD_CARD_PROGRAM_CSD: return {24, DIR_TO_DEVICE, "CMD_CARD_PROGRAM_CSD"};
        case CMD_CARD_READ_BLOCK: return {12, DIR_TO_HOST, "CMD_CARD_READ_BLOCK"};
        case CMD_CARD_READ_BLOCKS: return {15, DIR_TO_HOST, "CMD_CARD_READ_BLOCKS"};
        case CMD_CARD_WRITE_BLOCK: return {12, DIR_TO_DEVICE, "CMD_CARD_WRITE_BLOCK"};
        case CMD_CARD_WRITE_BLOCKS: return {15, DIR_TO_DEVICE, "CMD_CARD_WRITE_BLOCKS"};
        case CMD_CARD_ERASE: return {18, DIR_TO_DEVICE, "CMD_CARD_ERASE"};
        default: return {0, 0, nullptr};
    }
}

// Frame lengths in bytes.
constexpr std::uint32_t kGetInfoFrame = 3, kGetPowerFrame = 3, kGetChipFrame = 3, kReadIdFrame = 6,
                        kReadPagesFrame = 21, kReadSpareInfoFrame = 24, kEraseBlockFrame = 15,
                        kWritePageFrame = 15, kWritePagesFrame = 21;

// Replies.
constexpr std::uint32_t kGetInfoReply = 64, kGetPowerReply = 3, kGetChipReply = 3, kReadIdReply = 6,
                        kEraseReply = 6, kSpareInfoEntry = 6;
constexpr std::uint32_t kPacket = 64;
constexpr std::uint32_t packets(std::uint32_t bytes) { return (bytes + kPacket - 1) / kPacket; }

// Flash page as transferred: 512 data bytes then 16 spare bytes.
constexpr std::uint32_t kPageData = 512, kPageSpare = 16, kPageLength = kPageData + kPageSpare;

// The two controller generations. The chip identifiers are what the USB driver
// reports and what the library returns from its chip query; the model code is
// what the device code puts in bits 8-23 of its CMD_GET_CHIP reply.
constexpr std::uint32_t kChipId2600 = 0x26000001;
constexpr std::uint32_t kChipId2610 = 0x26100001;
constexpr std::uint32_t kModelCode2600 = 0x2600;
constexpr std::uint32_t kModelCode2610 = 0x2610;

// 24-bit little-endian words, and wider little-endian fields at byte offsets.
inline void put24(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
}
inline std::uint32_t get24(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (std::uint32_t(p[2]) << 16); }
inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline std::uint32_t get16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
inline std::uint32_t get32(const std::uint8_t* p) { return get16(p) | (get16(p + 2) << 16); }

}  // namespace wire
