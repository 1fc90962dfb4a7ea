// A memory card as the player's card slot sees it: a capacity in 512-byte
// sectors, an erase unit, the CID, CSD and OCR registers, a 16-bit status word
// and a type byte, plus sector storage and faults for tests.
//
// Storage is lazy: only sectors that hold something other than zeros take
// memory, so a card of hundreds of megabytes costs little. A sector never
// written, or erased, reads as zeros.
//
// Faults:
//   failCommand(opcode, status, skip) - after `skip` good commands of that
//       opcode, every further one is answered with `status` and has no effect
//       (for the block commands, which carry no status byte, the device code
//       refuses the transfer instead);
//   failWriteAt(sector)              - writing that sector fails (the card
//       reports a write error; earlier sectors of the same transfer stay written).
//
// Thread safety: every member function takes one internal mutex.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <span>
#include <utility>
#include <vector>

namespace sim {

inline constexpr std::size_t kCardSectorBytes = 512;

struct CardConfig {
    std::uint32_t sectors = 65536;   // 32 MB
    std::uint8_t eraseUnit = 32;     // sectors per erase unit, as the detect reply reports it
    std::uint8_t type = 1;           // the type byte of the detect reply, handed on unchanged
    std::uint16_t status = 0;        // the card status word
    std::uint32_t ocr = 0x80FF8000;  // powered up, 2.7-3.6 V
    std::array<std::uint8_t, 18> cid{0x15, 0x00, 0x00, 'Z',  'Q',  'C',  'A',  'R',  'D',
                                     0x10, 0x12, 0x34, 0x56, 0x78, 0x4A, 0x00, 0x00, 0x00};
    std::array<std::uint8_t, 16> csd{0x8C, 0x0E, 0x01, 0x2A, 0x0F, 0xF9, 0x81, 0xE9,
                                     0xF6, 0xDA, 0x81, 0xE1, 0x8A, 0x40, 0x00, 0x00};
    // The serial number CMD_CARD_READ_SERIAL answers (at most 61 bytes; a longer
    // one is answered with length 0).
    std::string serial = "ZQCARD-0012345678";
};

class Card {
public:
    explicit Card(CardConfig config = {});
    // A card of `megabytes` x 2048 sectors, the other settings as given; null when
    // that many sectors do not fit the 32-bit sector count.
    static std::shared_ptr<Card> ofMegabytes(std::uint32_t megabytes, CardConfig config = {});

    std::uint32_t sectors() const;
    std::uint8_t eraseUnit() const;
    std::uint8_t type() const;
    std::uint16_t status() const;
    void setStatus(std::uint16_t status);
    std::uint32_t ocr() const;
    std::string serial() const;
    std::array<std::uint8_t, 18> cid() const;
    std::array<std::uint8_t, 16> csd() const;
    void setCsd(const std::array<std::uint8_t, 16>& csd);

    // Sector access. `data` must be exactly 512 bytes; false for a sector past the
    // card's end, a wrong size, or (writes) a sector marked by failWriteAt.
    bool readSector(std::uint32_t sector, std::span<std::uint8_t> data) const;
    bool writeSector(std::uint32_t sector, std::span<const std::uint8_t> data);
    // Clears sectors first..last inclusive; false when the range is empty or runs
    // past the card's end.
    bool erase(std::uint32_t first, std::uint32_t last);
    // Sectors that currently hold non-zero data: how many, and which (ascending).
    std::size_t storedSectors() const;
    std::vector<std::uint32_t> storedSectorNumbers() const;

    // Faults.
    void failCommand(std::uint8_t opcode, std::uint8_t status, std::uint32_t skip = 0);
    void clearCommandFaults();
    // The status the card answers the next command of `opcode` with: 0, or the
    // injected one. Counts the command towards a fault's `skip`.
    std::uint8_t takeCommandStatus(std::uint8_t opcode);
    void failWriteAt(std::uint32_t sector);

    // What happened, in order: erased ranges (first, last) and written sectors.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> eraseLog() const;
    std::vector<std::uint32_t> writeLog() const;
    void clearLogs();

private:
    struct CommandFault {
        std::uint8_t status;
        std::uint32_t skip;
    };

    mutable std::mutex m_;
    CardConfig config_;
    std::map<std::uint32_t, std::array<std::uint8_t, kCardSectorBytes>> stored_;
    std::map<std::uint8_t, CommandFault> commandFaults_;
    std::set<std::uint32_t> failingWrites_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> eraseLog_;
    std::vector<std::uint32_t> writeLog_;
};

}  // namespace sim
