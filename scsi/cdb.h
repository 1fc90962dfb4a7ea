// The command descriptor blocks of the commands the player's disks answer, one
// record per command with an encode/decode pair. Decoding is bounded: a CDB
// shorter than its operation code's group, another operation code, or a field
// with a value the command does not allow is refused, and the fault names the
// byte at fault (what INVALID FIELD IN CDB reports as its field pointer).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "scsi/bytes.h"
#include "scsi/opcodes.h"

namespace scsi {

struct CdbFault {
    std::uint16_t byte = 0;  // the CDB byte at fault (for a short CDB: its length)
    const char* what = "";
    bool shortCdb = false;
};

struct InquiryCdb {  // 12 evpd page 00 alloc 00   (allocation length in bytes 3-4)
    bool evpd = false;
    std::uint8_t page = 0;
    std::uint16_t allocation = 0;
    bool operator==(const InquiryCdb&) const = default;
};
struct TestUnitReadyCdb {
    bool operator==(const TestUnitReadyCdb&) const = default;
};
struct RequestSenseCdb {  // 03 desc 00 00 alloc 00
    bool descriptorFormat = false;
    std::uint8_t allocation = 0;
    bool operator==(const RequestSenseCdb&) const = default;
};
struct ReadCapacity10Cdb {  // 25 00 lba(4) 00 00 pmi 00
    std::uint32_t lba = 0;
    bool pmi = false;
    bool operator==(const ReadCapacity10Cdb&) const = default;
};
// READ(10), WRITE(10) and VERIFY(10) share one layout:
//   op flags lba(4) group length(2) control
// For VERIFY, bit 1 of the flags (BYTCHK) asks to compare with data sent along.
struct Rw10Cdb {
    Op op = Op::Read10;
    std::uint8_t flags = 0;  // byte 1 (FUA bit 3, BYTCHK bit 1 for VERIFY)
    std::uint32_t lba = 0;
    std::uint16_t blocks = 0;
    bool operator==(const Rw10Cdb&) const = default;
};
struct ModeSense6Cdb {  // 1A dbd pc|page subpage alloc 00
    bool disableBlockDescriptors = false;
    std::uint8_t pageControl = 0;  // 0 current, 1 changeable, 2 default, 3 saved
    std::uint8_t page = 0;
    std::uint8_t subpage = 0;
    std::uint8_t allocation = 0;
    bool operator==(const ModeSense6Cdb&) const = default;
};
struct StartStopUnitCdb {  // 1B immed 00 00 power|loej|start 00
    bool immediate = false;
    bool start = false;
    bool loadEject = false;
    std::uint8_t powerCondition = 0;
    bool operator==(const StartStopUnitCdb&) const = default;
};
struct PreventAllowCdb {  // 1E 00 00 00 prevent 00
    bool prevent = false;
    bool operator==(const PreventAllowCdb&) const = default;
};

constexpr std::uint8_t kAllPages = 0x3F;
constexpr std::uint8_t kCachingPage = 0x08;
constexpr std::uint8_t kBytchk = 0x02;
constexpr std::uint8_t kFua = 0x08;

namespace detail {
constexpr bool frame(std::span<const std::uint8_t> cdb, Op op, CdbFault* fault) {
    const std::size_t need = cdbLength(std::uint8_t(op));
    if (cdb.empty() || cdb[0] != std::uint8_t(op)) {
        if (fault) *fault = {0, "operation code"};
        return false;
    }
    if (cdb.size() < need) {
        if (fault) *fault = {std::uint16_t(cdb.size()), "CDB shorter than its operation code needs", true};
        return false;
    }
    return true;
}
constexpr bool refuse(CdbFault* fault, std::uint16_t byte, const char* what) {
    if (fault) *fault = {byte, what};
    return false;
}
}  // namespace detail

// Encoders.
constexpr std::array<std::uint8_t, 6> encode(const InquiryCdb& c) {
    std::array<std::uint8_t, 6> b{std::uint8_t(Op::Inquiry), std::uint8_t(c.evpd ? 1 : 0), c.page};
    putBe16(b, 3, c.allocation);
    return b;
}
constexpr std::array<std::uint8_t, 6> encode(const TestUnitReadyCdb&) { return {}; }
constexpr std::array<std::uint8_t, 6> encode(const RequestSenseCdb& c) {
    return {std::uint8_t(Op::RequestSense), std::uint8_t(c.descriptorFormat ? 1 : 0), 0, 0, c.allocation, 0};
}
constexpr std::array<std::uint8_t, 10> encode(const ReadCapacity10Cdb& c) {
    std::array<std::uint8_t, 10> b{std::uint8_t(Op::ReadCapacity10)};
    putBe32(b, 2, c.lba);
    b[8] = c.pmi ? 1 : 0;
    return b;
}
constexpr std::array<std::uint8_t, 10> encode(const Rw10Cdb& c) {
    std::array<std::uint8_t, 10> b{std::uint8_t(c.op), c.flags};
    putBe32(b, 2, c.lba);
    putBe16(b, 7, c.blocks);
    return b;
}
constexpr std::array<std::uint8_t, 6> encode(const ModeSense6Cdb& c) {
    return {std::uint8_t(Op::ModeSense6),
            std::uint8_t(c.disableBlockDescriptors ? 0x08 : 0),
            std::uint8_t(c.pageControl << 6 | (c.page & 0x3F)),
            c.subpage,
            c.allocation,
            0};
}
constexpr std::array<std::uint8_t, 6> encode(const StartStopUnitCdb& c) {
    return {std::uint8_t(Op::StartStopUnit),
            std::uint8_t(c.immediate ? 1 : 0),
            0,
            0,
            std::uint8_t(c.powerCondition << 4 | (c.loadEject ? 2 : 0) | (c.start ? 1 : 0)),
            0};
}
constexpr std::array<std::uint8_t, 6> encode(const PreventAllowCdb& c) {
    return {std::uint8_t(Op::PreventAllowMediumRemoval), 0, 0, 0, std::uint8_t(c.prevent ? 1 : 0), 0};
}

// Decoders: false, with `fault` filled, when the CDB is refused.
constexpr bool decode(std::span<const std::uint8_t> cdb, InquiryCdb* out, CdbFault* fault = nullptr) {
    if (!detail::frame(cdb, Op::Inquiry, fault)) return false;
    InquiryCdb c{(cdb[1] & 1) != 0, cdb[2], be16(cdb, 3)};
    if (!c.evpd && c.page != 0) return detail::refuse(fault, 2, "page code without EVPD");
    *out = c;
    return true;
}
constexpr bool decode(std::span<const std::uint8_t> cdb, TestUnitReadyCdb* out, CdbFault* fault = nullptr) {
    if (!detail::frame(cdb, Op::TestUnitReady, fault)) return false;
    *out = {};
    return true;
}
constexpr bool decode(std::span<const std::uint8_t> cdb, RequestSenseCdb* out, CdbFault* fault = nullptr) {
    if (!detail::frame(cdb, Op::RequestSense, fault)) return false;
    *out = {(cdb[1] & 1) != 0, cdb[4]};
    return true;
}
constexpr bool decode(std::span<const std::uint8_t> cdb, ReadCapacity10Cdb* out, CdbFault* fault = nullptr) {
    if (!detail::frame(cdb, Op::ReadCapacity10, fault)) return false;
    ReadCapacity10Cdb c{be32(cdb, 2), (cdb[8] & 1) != 0};
    if (!c.pmi && c.lba != 0) return detail::refuse(fault, 2, "logical block address without PMI");
    *out = c;
    return true;
}
constexpr bool decode(std::span<const std::uint8_t> cdb, Rw10Cdb* out, CdbFault* fault = nullptr) {
    if (cdb.empty()) return detail::refuse(fault, 0, "operation code");
    const Op op = Op(cdb[0]);
    if (op != Op::Read10 && op != Op::Write10 && op != Op::Verify10) return detail::refuse(fault, 0, "operation code");
    if (!detail::frame(cdb, op, fault)) return false;
    *out = {op, cdb[1], be32(cdb, 2), be16(cdb, 7)};
    return true;
}
constexpr bool decode(std::span<const std::uint8_t> cdb, ModeSense6Cdb* out, CdbFault* fault = nullptr) {
    if (!detail::frame(cdb, Op::ModeSense6, fault)) return false;
    *out = {(cdb[1] & 0x08) != 0, std::uint8_t(cdb[2] >> 6), std::uint8_t(cdb[2] & 0x3F), cdb[3], cdb[4]};
    return true;
}
constexpr bool decode(std::span<const std::uint8_t> cdb, StartStopUnitCdb* out, CdbFault* fault = nullptr) {
    if (!detail::frame(cdb, Op::StartStopUnit, fault)) return false;
    *out = {(cdb[1] & 1) != 0, (cdb[4] & 1) != 0, (cdb[4] & 2) != 0, std::uint8_t(cdb[4] >> 4)};
    return true;
}
constexpr bool decode(std::span<const std::uint8_t> cdb, PreventAllowCdb* out, CdbFault* fault = nullptr) {
    if (!detail::frame(cdb, Op::PreventAllowMediumRemoval, fault)) return false;
    if ((cdb[4] & 3) > 1) return detail::refuse(fault, 4, "persistent prevent");
    *out = {(cdb[4] & 1) != 0};
    return true;
}

// READ CAPACITY(10) data: the last logical block address and the block length.
struct Capacity10 {
    std::uint32_t lastLba = 0;
    std::uint32_t blockBytes = 0;
    bool operator==(const Capacity10&) const = default;
};
constexpr std::array<std::uint8_t, 8> encodeCapacity(const Capacity10& c) {
    std::array<std::uint8_t, 8> b{};
    putBe32(b, 0, c.lastLba);
    putBe32(b, 4, c.blockBytes);
    return b;
}
constexpr std::optional<Capacity10> decodeCapacity(std::span<const std::uint8_t> b) {
    if (b.size() < 8) return std::nullopt;
    return Capacity10{be32(b, 0), be32(b, 4)};
}

// MODE SENSE(6) header: mode data length, medium type, device-specific (bit 7 write
// protect), block descriptor length.
constexpr std::size_t kModeHeader6Bytes = 4;
constexpr std::uint8_t kWriteProtectBit = 0x80;
struct ModeHeader6 {
    std::uint8_t dataLength = 0;  // bytes that follow byte 0
    std::uint8_t mediumType = 0;
    bool writeProtected = false;
    std::uint8_t blockDescriptorLength = 0;
    bool operator==(const ModeHeader6&) const = default;
};
constexpr std::array<std::uint8_t, 4> encodeModeHeader(const ModeHeader6& h) {
    return {h.dataLength, h.mediumType, std::uint8_t(h.writeProtected ? kWriteProtectBit : 0), h.blockDescriptorLength};
}
constexpr std::optional<ModeHeader6> decodeModeHeader(std::span<const std::uint8_t> b) {
    if (b.size() < kModeHeader6Bytes) return std::nullopt;
    return ModeHeader6{b[0], b[1], (b[2] & kWriteProtectBit) != 0, b[3]};
}

}  // namespace scsi
