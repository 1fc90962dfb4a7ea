// The SCSI commands the disk class sends, the INQUIRY fields it reads and the
// sense data it interprets. Multi-byte numbers in CDBs and data are big-endian.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace storage::scsi {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kPreventAllowMediumRemoval = 0x1E;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;

// Sense keys (low nibble of byte 2 of fixed-format sense data).
constexpr std::uint8_t kSenseNoSense = 0x0;
constexpr std::uint8_t kSenseNotReady = 0x2;
constexpr std::uint8_t kSenseMediumError = 0x3;
constexpr std::uint8_t kSenseUnitAttention = 0x6;
constexpr std::uint8_t kSenseDataProtect = 0x7;
constexpr std::uint8_t kAscMediumNotPresent = 0x3A;

// INQUIRY data: the standard page is read in full, 96 bytes.
constexpr std::size_t kInquiryBytes = 96;
constexpr std::size_t kVendorOffset = 8, kVendorLength = 8;
constexpr std::size_t kProductOffset = 16, kProductLength = 16;
constexpr std::size_t kRevisionOffset = 32, kRevisionLength = 4;
constexpr std::uint8_t kRemovableBit = 0x80;        // byte 1
constexpr std::uint8_t kPeripheralTypeMask = 0x1F;  // byte 0
constexpr std::uint8_t kDirectAccessDevice = 0x00;
constexpr std::uint8_t kCdromDevice = 0x05;

using Cdb6 = std::array<std::uint8_t, 6>;
using Cdb10 = std::array<std::uint8_t, 10>;

inline Cdb6 inquiryCdb(std::uint8_t length = kInquiryBytes) { return {kInquiry, 0, 0, 0, length, 0}; }
inline Cdb6 testUnitReadyCdb() { return {kTestUnitReady, 0, 0, 0, 0, 0}; }
inline Cdb10 readCapacityCdb() { return {kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
// READ(10) / WRITE(10): logical block address in bytes 2-5, block count in 7-8.
inline Cdb10 readWrite10Cdb(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
    return {op,
            0,
            std::uint8_t(lba >> 24),
            std::uint8_t(lba >> 16),
            std::uint8_t(lba >> 8),
            std::uint8_t(lba),
            0,
            std::uint8_t(blocks >> 8),
            std::uint8_t(blocks),
            0};
}

inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}
inline std::uint8_t senseKey(std::span<const std::uint8_t> sense) { return sense.size() > 2 ? sense[2] & 0x0F : 0; }
inline std::uint8_t senseAsc(std::span<const std::uint8_t> sense) { return sense.size() > 12 ? sense[12] : 0; }

// A field of INQUIRY data as text: its bytes up to the first NUL.
inline std::string inquiryText(std::span<const std::uint8_t> data, std::size_t offset, std::size_t length) {
    std::string s;
    for (std::size_t i = offset; i < offset + length && i < data.size() && data[i] != 0; ++i) s += char(data[i]);
    return s;
}

}  // namespace storage::scsi
