// libFuzzer target for what the drive locators read from outside: a volume's
// storage device descriptor, the device registry (instance prefixes, mount
// points, driver numbers, drive letters), SetupAPI's hardware IDs and
// descriptions, and a disk's INQUIRY data. The first byte picks which.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "drivelocate/drive_locator.h"
#include "drivelocate/drive_slots.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"
#include "platform/storage/stack.h"
#include "platform/win32/winioctl.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input cut at every 0xFF byte.
std::vector<Bytes> pieces(const std::uint8_t* data, std::size_t size) {
    // Starts with one empty piece, so the result is never empty: an empty input gives one empty
    // piece, and {1, 0xFF, 2, 0xFF} gives {1}, {2} and a final empty piece. A 0xFF byte never
    // appears inside a piece.
    std::vector<Bytes> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF)
            out.emplace_back();
        else
            out.back().push_back(data[i]);
    }
    return out;
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// A piece past the end reads as empty, so each mode can ask for fixed pieces whatever the input's
// shape.
Bytes piece(const std::vector<Bytes>& p, std::size_t i) { return i < p.size() ? p[i] : Bytes{}; }

// A device whose every ioctl answers with the same bytes, whatever the control code and input
// buffer.
class FixedDevice : public machine::Device {
public:
    explicit FixedDevice(Bytes answer) : answer_(std::move(answer)) {}
    std::uint32_t ioctl(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                        std::uint32_t& returned) override {
        // Copies only as much of the answer as fits the caller's buffer and reports that count: a
        // 3-byte answer to a 40-byte buffer returns 3, and a long answer is cut.
        returned = std::uint32_t(std::min(answer_.size(), out.size()));
        if (returned) std::memcpy(out.data(), answer_.data(), returned);
        return 0;
    }
    machine::TransferResult write(std::span<const std::uint8_t>) override { return {false, 1}; }
    machine::TransferResult read(std::span<std::uint8_t>) override { return {false, 1}; }

private:
    Bytes answer_;
};

// A disk whose INQUIRY data is the input, with a medium of 64 sectors whose
// first sector looks like a boot sector (so that the volume gets a letter).
class InquiryDisk : public storage::ScsiTarget {
public:
    // Short INQUIRY data is padded with zeros to 96 bytes. Longer data is kept whole and is cut to
    // the request's buffer when copied.
    explicit InquiryDisk(Bytes inquiry) : inquiry_(std::move(inquiry)) { inquiry_.resize(96, 0); }
    storage::ScsiResult execute(const storage::ScsiRequest& rq) override {
        storage::ScsiResult r;
        switch (rq.cdb[0]) {
            // INQUIRY returns the stored bytes, as many as the buffer holds.
            case 0x12: {
                const std::size_t n = std::min(rq.data.size(), inquiry_.size());
                std::memcpy(rq.data.data(), inquiry_.data(), n);
                r.transferred = std::uint32_t(n);
                return r;
            }
            // TEST UNIT READY succeeds with a default result.
            case 0x00: return r;
            case 0x25: {
                // READ CAPACITY(10) reports a last block address of 63 (kSectors - 1) and a block
                // length of 0x200, both big-endian. That makes 64 sectors of 512 bytes.
                const std::uint8_t cap[8] = {0, 0, 0, kSectors - 1, 0, 0, 2, 0};
                std::memcpy(rq.data.data(), cap, std::min<std::size_t>(8, rq.data.size()));
                r.transferred = 8;
                return r;
            }
            case 0x28: {
                std::fill(rq.data.begin(), rq.data.end(), 0);
                // Only a read with zero in the low two address bytes and a buffer of at least 512
                // bytes gets the boot sector. It opens with 0xEB, bytes 11 and 12 give 512 bytes
                // per sector little-endian, and it ends with the 0x55 0xAA signature. Every other
                // read returns zeros.
                if (rq.cdb[5] == 0 && rq.cdb[4] == 0 && rq.data.size() >= 512) {
                    rq.data[0] = 0xEB, rq.data[11] = 0x00, rq.data[12] = 0x02;
                    rq.data[510] = 0x55, rq.data[511] = 0xAA;
                }
                r.transferred = std::uint32_t(rq.data.size());
                return r;
            }
            default:
                // Any other command fails with CHECK CONDITION and fixed-format sense data with
                // sense key ILLEGAL REQUEST.
                r.scsiStatus = storage::kScsiStatusCheckCondition;
                r.senseValid = true;
                r.sense[0] = 0x70;
                r.sense[2] = 0x05;
                r.sense[12] = 0x20;
                return r;
        }
    }
    std::uint32_t maxTransferBytes() const override { return 64 * 1024; }

private:
    static constexpr std::uint8_t kSectors = 64;
    Bytes inquiry_;
};

// Slot arrays in the form the locators take. The constructor points each of the kDriveSlots
// entries in slots at its own kDriveNameBytes row of names.
struct SlotTable {
    char names[kDriveSlots][kDriveNameBytes];
    char* slots[kDriveSlots];
    BYTE targets[kDriveSlots], units[kDriveSlots];
    SlotTable() {
        for (unsigned i = 0; i < kDriveSlots; ++i) slots[i] = names[i];
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks one of four modes. Only the bytes after it are cut into pieces or given
    // to a device.
    const std::uint8_t mode = data[0] % 4;
    const auto p = pieces(data + 1, size - 1);
    // Mode 2 runs on Windows 98, and every other mode starts on Windows XP. Mode 3 switches to
    // Windows 98 later.
    machine::Machine m(machine::Clock::Mode::Virtual, mode == 2 ? machine::Os::Win98 : machine::Os::WinXP);
    auto& stack = storage::StorageStack::of(m);
    auto& reg = m.registry();
    SlotTable t;
    switch (mode) {
        case 0: {  // a volume's descriptor
            // The answer is the whole input after the mode byte, 0xFF bytes included, not its
            // pieces.
            m.addLink("\\\\.\\K:", std::make_shared<FixedDevice>(Bytes(data + 1, data + size)));
            BYTE target = 0, unit = 0;
            QueryVolumeProductId('K', &target, &unit);
            break;
        }
        case 1: {  // the NT device registry
            const std::string device =
                "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_ZQ-71___&Prod_ZQ-71______U0_D0&"
                "Rev_\\I";
            // Piece 0 is the ParentIdPrefix. Pieces 1 and 2, 3 and 4, and so on are name-and-data
            // pairs under MountedDevices, and an unpaired last piece is dropped.
            reg.createKey(device + "\\Control");
            reg.setValue(device, "ParentIdPrefix", {machine::kRegSz, piece(p, 0)});
            for (std::size_t i = 1; i + 1 < p.size(); i += 2) {
                const Bytes name = p[i];
                // The value type is the name's first byte mod 4, or binary for an empty name. A
                // name "\K:" gives the value name "\DosDevices\K:".
                const std::uint32_t type = name.empty() ? machine::kRegBinary : name[0] % 4;
                reg.setValue("HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices", "\\DosDevices" + text(name),
                             {type, p[i + 1]});
            }
            LocateDrivesByRegistry(t.slots, t.targets, t.units, kDriveSlots);
            break;
        }
        case 2: {  // Windows 98: SetupAPI and Enum\SCSI
            const std::string id = text(piece(p, 0));
            // Piece 0 is the hardware ID, which also names the Enum\SCSI key, and piece 1 is the
            // description. From piece 2 on, each whole group of three gives an instance key name,
            // its Driver and its CurrentDriveLetterAssignment, and a partial last group is
            // dropped.
            setupapi::addForeignDiskDevice(m, {{id}, text(piece(p, 1))});
            for (std::size_t i = 2; i + 2 < p.size(); i += 3) {
                const std::string key = "HKEY_LOCAL_MACHINE\\Enum\\SCSI\\" + id + "\\" + text(p[i]);
                reg.setValue(key, "Driver", {machine::kRegSz, p[i + 1]});
                reg.setValue(key, "CurrentDriveLetterAssignment", {machine::kRegSz, p[i + 2]});
                // Every instance gets Int13 and PModeInt13 as one zero byte.
                reg.setValue(key, "Int13", {machine::kRegBinary, {0}});
                reg.setValue(key, "PModeInt13", {machine::kRegBinary, {0}});
            }
            LocateDrivesBySetupApi(t.slots, t.targets, t.units, kDriveSlots);
            break;
        }
        case 3: {  // a disk's INQUIRY data, on both families
            storage::TargetAddress a;
            // The disk's INQUIRY data is the whole input after the mode byte.
            stack.plug(std::make_shared<InquiryDisk>(Bytes(data + 1, data + size)), a);
            SptiDriveLocator spti;
            spti.Scan();
            // The same machine and disk are scanned by SPTI on Windows XP, then by ASPI after the
            // switch to Windows 98. The disk is plugged in before both scans.
            m.setOs(machine::Os::Win98);
            AspiDriveLocator aspi;
            aspi.Scan();
            break;
        }
    }
    return 0;
}
