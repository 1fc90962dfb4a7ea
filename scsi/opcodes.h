// The operation codes the player's disks answer, and the length of a CDB from its
// operation code's group (bits 5-7).
#pragma once
#include <cstddef>
#include <cstdint>

namespace scsi {

enum class Op : std::uint8_t {
    TestUnitReady = 0x00,
    RequestSense = 0x03,
    Inquiry = 0x12,
    ModeSense6 = 0x1A,
    StartStopUnit = 0x1B,
    PreventAllowMediumRemoval = 0x1E,
    ReadCapacity10 = 0x25,
    Read10 = 0x28,
    Write10 = 0x2A,
    Verify10 = 0x2F,
};

struct OpInfo {
    Op op;
    const char* name;
};

inline constexpr OpInfo kOps[] = {
    {Op::TestUnitReady, "TEST UNIT READY"},
    {Op::RequestSense, "REQUEST SENSE"},
    {Op::Inquiry, "INQUIRY"},
    {Op::ModeSense6, "MODE SENSE(6)"},
    {Op::StartStopUnit, "START STOP UNIT"},
    {Op::PreventAllowMediumRemoval, "PREVENT ALLOW MEDIUM REMOVAL"},
    {Op::ReadCapacity10, "READ CAPACITY(10)"},
    {Op::Read10, "READ(10)"},
    {Op::Write10, "WRITE(10)"},
    {Op::Verify10, "VERIFY(10)"},
};

// nullptr for an operation code outside the table.
constexpr const char* opName(std::uint8_t code) {
    for (const OpInfo& info : kOps)
        if (std::uint8_t(info.op) == code) return info.name;
    return nullptr;
}

// Bytes of the CDB: group 0 six, groups 1 and 2 ten, group 4 sixteen, group 5
// twelve; 0 for the reserved and vendor groups, whose length nothing defines.
constexpr std::size_t cdbLength(std::uint8_t code) {
    switch (code >> 5) {
        case 0: return 6;
        case 1:
        case 2: return 10;
        case 4: return 16;
        case 5: return 12;
        default: return 0;
    }
}

}  // namespace scsi
