// Fixed-format sense data (18 bytes), the answer a target gives after CHECK
// CONDITION, and the conditions the player's disks report, as one table.
//
//   byte 0      0x70 current error (0x71 deferred); bit 7 = information valid
//   byte 2      sense key in bits 0-3
//   bytes 3-6   information
//   byte 7      additional length (10: bytes 8-17 follow)
//   byte 12     additional sense code (ASC)
//   byte 13     additional sense code qualifier (ASCQ)
//   bytes 15-17 sense-key specific: for ILLEGAL REQUEST, bit 7 of byte 15 says the
//               field pointer is valid, bit 6 that it points into the CDB (not the
//               data), bytes 16-17 the byte of the bad field
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "scsi/bytes.h"

namespace scsi {

constexpr std::size_t kFixedSenseBytes = 18;
constexpr std::uint8_t kSenseCurrent = 0x70;
constexpr std::uint8_t kSenseDeferred = 0x71;

enum class SenseKey : std::uint8_t {
    NoSense = 0x0,
    NotReady = 0x2,
    MediumError = 0x3,
    HardwareError = 0x4,
    IllegalRequest = 0x5,
    UnitAttention = 0x6,
    DataProtect = 0x7,
    AbortedCommand = 0xB,
};

struct Sense {
    SenseKey key = SenseKey::NoSense;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    // The information field (with the valid bit): for a medium error, the first
    // logical block address that failed.
    std::optional<std::uint32_t> information;
    // ILLEGAL REQUEST only: the byte of the CDB that holds the bad field.
    std::optional<std::uint16_t> cdbField;
    bool deferred = false;
    bool operator==(const Sense&) const = default;
};

// The conditions by name.
namespace sense {
inline constexpr Sense kNone{SenseKey::NoSense, 0x00, 0x00};
inline constexpr Sense kMediumNotPresent{SenseKey::NotReady, 0x3A, 0x00};
inline constexpr Sense kBecomingReady{SenseKey::NotReady, 0x04, 0x01};
inline constexpr Sense kUnrecoveredReadError{SenseKey::MediumError, 0x11, 0x00};
inline constexpr Sense kWriteError{SenseKey::MediumError, 0x0C, 0x00};
inline constexpr Sense kNoSpareBlock{SenseKey::MediumError, 0x32, 0x00};  // no defect spare location available
inline constexpr Sense kInvalidOpcode{SenseKey::IllegalRequest, 0x20, 0x00};
inline constexpr Sense kLbaOutOfRange{SenseKey::IllegalRequest, 0x21, 0x00};
inline constexpr Sense kInvalidFieldInCdb{SenseKey::IllegalRequest, 0x24, 0x00};
inline constexpr Sense kParameterListLength{SenseKey::IllegalRequest, 0x1A, 0x00};
inline constexpr Sense kRemovalPrevented{SenseKey::IllegalRequest, 0x53, 0x02};
inline constexpr Sense kMediumChanged{SenseKey::UnitAttention, 0x28, 0x00};  // not ready to ready change
inline constexpr Sense kPowerOnReset{SenseKey::UnitAttention, 0x29, 0x00};
inline constexpr Sense kWriteProtected{SenseKey::DataProtect, 0x27, 0x00};

// INVALID FIELD IN CDB naming the byte at fault.
constexpr Sense invalidField(std::uint16_t cdbByte) {
    Sense s = kInvalidFieldInCdb;
    s.cdbField = cdbByte;
    return s;
}
// A condition with the logical block address it concerns.
constexpr Sense at(Sense s, std::uint32_t lba) {
    s.information = lba;
    return s;
}
}  // namespace sense

constexpr std::array<std::uint8_t, kFixedSenseBytes> encodeSense(const Sense& s) {
    std::array<std::uint8_t, kFixedSenseBytes> b{};
    b[0] = s.deferred ? kSenseDeferred : kSenseCurrent;
    b[2] = std::uint8_t(s.key) & 0x0F;
    if (s.information) {
        b[0] |= 0x80;
        putBe32(b, 3, *s.information);
    }
    b[7] = kFixedSenseBytes - 8;
    b[12] = s.asc;
    b[13] = s.ascq;
    if (s.cdbField) {
        b[15] = 0x80 | 0x40;  // field pointer valid, in the CDB
        putBe16(b, 16, *s.cdbField);
    }
    return b;
}

// nullopt unless the data hold at least 8 bytes with response code 0x70 or 0x71 (the
// valid bit aside). The ASC, ASCQ and field pointer count only where the additional
// length and the data reach them; they are 0 (no pointer) otherwise, as in the short
// sense some targets send for a medium error.
constexpr std::optional<Sense> decodeSense(std::span<const std::uint8_t> b) {
    if (b.size() < 8) return std::nullopt;
    const std::uint8_t code = b[0] & 0x7F;
    if (code != kSenseCurrent && code != kSenseDeferred) return std::nullopt;
    const std::size_t end = std::min<std::size_t>(b.size(), std::size_t(8) + b[7]);
    Sense s;
    s.deferred = code == kSenseDeferred;
    s.key = SenseKey(b[2] & 0x0F);
    if (b[0] & 0x80) s.information = be32(b, 3);
    if (end > 12) s.asc = b[12];
    if (end > 13) s.ascq = b[13];
    if (end > 17 && (b[15] & 0xC0) == 0xC0) s.cdbField = be16(b, 16);
    return s;
}

}  // namespace scsi
