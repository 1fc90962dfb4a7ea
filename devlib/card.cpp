// Memory card commands: class 2 frames to the player's card slot, and the two
// operations built on them that the quick format of a card uses (the erase of
// the file system area and the card format).
//
// Every exported function takes the library lock (it is recursive, so the
// medium operations that already hold it may call these).
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "devlib/HvMp3.h"
#include "devlib/channel.h"
#include "devlib/media.h"
#include "fatlayout/card.h"
#include "protocol/wire.h"

namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint8_t kDefaultEraseUnit = 32;
// Frames carry a sector as its byte address in a 32-bit field, so only the
// first 4 GB of a card can be reached. A sector beyond is refused rather than
// sent to the wrapped address, which would be another sector.
constexpr unsigned long kAddressableSectors = 1ul << 23;

class CardFrame {
public:
    CardFrame(std::uint8_t op, std::uint8_t slot) {
        frame_.cls = wire::CMD_CLASS_CARD;
        frame_.op = op;
        frame_.flag = wire::frameShape(wire::CMD_CLASS_CARD, op)->direction;
        frame_.unit = slot;
    }
    // Sectors as their byte addresses; callers have checked they are addressable.
    void setSector(unsigned long sector) { frame_.address = byteAddress(sector); }
    void setLastSector(unsigned long sector) { frame_.lastAddress = byteAddress(sector); }
    void setCount(std::uint16_t count) { frame_.count = count; }
    void setCsd(const std::uint8_t* csd) { std::memcpy(frame_.payload.data(), csd, wire::kCsdBytes); }
    wire::FrameBytes encoded() const { return wire::encodeFrame(frame_); }

private:
    static std::uint32_t byteAddress(unsigned long sector) {
        return static_cast<std::uint32_t>((sector & 0xFFFFFF) * kSectorBytes);
    }
    wire::Frame frame_;
};

// True when sectors first .. first + count - 1 can all be addressed by a frame.
bool addressable(unsigned long first, unsigned long count) {
    return first < kAddressableSectors && count <= kAddressableSectors - first;
}

// A command whose reply starts with the card status byte: 1 when the exchange
// went through and the card answered 0. `*status` gets the byte, 0 when the
// exchange failed.
bool statusCommand(const CardFrame& frame, std::uint8_t* reply, std::uint32_t replyLength, unsigned char* status) {
    const bool ok = hvmp3::CommandWithReply(frame.encoded().span(), reply, replyLength);
    if (status) *status = ok ? reply[0] : 0;
    return ok && reply[0] == 0;
}

bool writeZeroSectors(unsigned char slot, unsigned long first, unsigned long count) {
    std::array<std::uint8_t, kSectorBytes> zeros{};
    for (unsigned long s = first; s < first + count; ++s)
        if (!HvMp3MMCWriteBlock(slot, s, zeros.data())) return false;
    return true;
}

// Clears sectors 0 .. area - 1: whole erase units by erase commands, the rest
// by writing zero sectors. Adds 1.0 to the progress every hundredth of the
// erase commands and sets it to 100.0 when done.
int eraseArea(unsigned char slot, unsigned long area, double* progress) {
    unsigned char unit = kDefaultEraseUnit;
    HvMp3MMCDetectMedia(slot, nullptr, nullptr, nullptr, &unit);
    // A card that reports an erase unit of 0 is treated as one that reports none.
    if (unit == 0) unit = kDefaultEraseUnit;
    if (area > 0 && !addressable(0, area)) return 0;
    const unsigned long commands = area / unit;
    const unsigned long step = std::max(1ul, commands / 100);
    for (unsigned long i = 0; i < commands; ++i) {
        if (!HvMp3MMCErase(slot, i * unit, unit, nullptr)) return 0;
        if ((i + 1) % step == 0 && progress) *progress += 1.0;
    }
    if (!writeZeroSectors(slot, commands * unit, area % unit)) return 0;
    if (progress) *progress = 100.0;
    return 1;
}

}  // namespace

using hvmp3::LibraryLock;

int HvMp3MMCDetectMedia(unsigned char slot, unsigned long* sectors, unsigned char* status, unsigned char* type,
                        unsigned char* eraseUnit) {
    LibraryLock lock;
    const CardFrame frame(wire::CMD_CARD_DETECT, slot);
    std::uint8_t reply[wire::kCardDetectReply] = {};
    const bool good = statusCommand(frame, reply, sizeof reply, status);
    const wire::CardDetectReply d = wire::decodeCardDetectReply(reply);
    if (sectors) *sectors = good ? d.sectors : 0;
    if (type) *type = good ? d.type : 0;
    if (eraseUnit) *eraseUnit = good ? d.eraseUnit : kDefaultEraseUnit;
    return good ? 1 : 0;
}

int HvMp3MMCReadStatus(unsigned char slot, unsigned short* cardStatus) {
    LibraryLock lock;
    const CardFrame frame(wire::CMD_CARD_STATUS, slot);
    std::uint8_t reply[wire::kCardStatusReply] = {};
    const bool ok = hvmp3::CommandWithReply(frame.encoded().span(), reply, sizeof reply);
    if (cardStatus) *cardStatus = ok ? wire::decodeCardStatusReply(reply) : 0;
    return ok ? 1 : 0;
}

int HvMp3MMCReadCID(unsigned char slot, _MMC_CID* cid, unsigned char* status) {
    if (!cid) return 0;
    LibraryLock lock;
    const CardFrame frame(wire::CMD_CARD_READ_CID, slot);
    std::uint8_t reply[wire::kCardRegisterReply] = {};
    if (!statusCommand(frame, reply, sizeof reply, status)) return 0;
    static_assert(sizeof cid->Bytes == wire::kCidBytes);
    std::memcpy(cid->Bytes, &reply[wire::kCardDataAt], sizeof cid->Bytes);
    return 1;
}

int HvMp3MMCReadOCR(unsigned char slot, unsigned long* ocr, unsigned char* status) {
    if (!ocr) return 0;
    LibraryLock lock;
    const CardFrame frame(wire::CMD_CARD_READ_OCR, slot);
    std::uint8_t reply[wire::kCardOcrReply] = {};
    if (!statusCommand(frame, reply, sizeof reply, status)) return 0;
    *ocr = wire::decodeCardOcrReply(reply);
    return 1;
}

int HvMp3MMCReadCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status) {
    if (!csd) return 0;
    LibraryLock lock;
    const CardFrame frame(wire::CMD_CARD_READ_CSD, slot);
    std::uint8_t reply[wire::kCardRegisterReply] = {};
    if (!statusCommand(frame, reply, sizeof reply, status)) return 0;
    std::memcpy(csd->Bytes, &reply[wire::kCardDataAt], sizeof csd->Bytes);
    return 1;
}

int HvMp3MMCProgramCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status) {
    if (!csd) return 0;
    LibraryLock lock;
    CardFrame frame(wire::CMD_CARD_PROGRAM_CSD, slot);
    static_assert(sizeof csd->Bytes == wire::kCsdBytes);
    frame.setCsd(csd->Bytes);
    std::uint8_t reply[wire::kCardResultReply] = {};
    return statusCommand(frame, reply, sizeof reply, status) ? 1 : 0;
}

namespace {

// A block command: the frame, then `count` whole sectors read into or written
// from `data`. count x 512 is a whole number of 64-byte packets, so a read lands
// straight in `data`.
int blockTransfer(std::uint8_t op, unsigned char slot, unsigned long sector, unsigned short count,
                  unsigned char* data) {
    if (count == 0) return 1;
    if (!data || !addressable(sector, count)) return 0;
    LibraryLock lock;
    CardFrame frame(op, slot);
    frame.setSector(sector);
    if (op == wire::CMD_CARD_READ_BLOCKS || op == wire::CMD_CARD_WRITE_BLOCKS) frame.setCount(count);
    const std::uint32_t bytes = std::uint32_t(count) * kSectorBytes;
    const bool write = op == wire::CMD_CARD_WRITE_BLOCK || op == wire::CMD_CARD_WRITE_BLOCKS;
    const bool done = write ? hvmp3::CommandWithData(frame.encoded().span(), data, bytes)
                            : hvmp3::CommandWithReply(frame.encoded().span(), data, bytes);
    return done ? 1 : 0;
}

}  // namespace

int HvMp3MMCReadBlock(unsigned char slot, unsigned long sector, unsigned char* data) {
    return blockTransfer(wire::CMD_CARD_READ_BLOCK, slot, sector, 1, data);
}

int HvMp3MMCReadMultipleBlock(unsigned char slot, unsigned long sector, unsigned short count, unsigned char* data) {
    return blockTransfer(wire::CMD_CARD_READ_BLOCKS, slot, sector, count, data);
}

int HvMp3MMCWriteBlock(unsigned char slot, unsigned long sector, unsigned char* data) {
    return blockTransfer(wire::CMD_CARD_WRITE_BLOCK, slot, sector, 1, data);
}

int HvMp3MMCWriteMultipleBlock(unsigned char slot, unsigned long sector, unsigned short count, unsigned char* data) {
    return blockTransfer(wire::CMD_CARD_WRITE_BLOCKS, slot, sector, count, data);
}

int HvMp3MMCErase(unsigned char slot, unsigned long start, unsigned long count, unsigned char* status) {
    if (count == 0) return 1;
    if (!addressable(start, count)) {
        if (status) *status = 0;
        return 0;
    }
    LibraryLock lock;
    CardFrame frame(wire::CMD_CARD_ERASE, slot);
    frame.setSector(start);
    frame.setLastSector(start + count - 1);
    std::uint8_t reply[wire::kCardResultReply] = {};
    return statusCommand(frame, reply, sizeof reply, status) ? 1 : 0;
}

int HvMp3MMCEraseFileSystemSectors(unsigned char slot, unsigned long sectors, double* progress) {
    if (sectors > 0xFFFFFFFFul) return 0;
    LibraryLock lock;
    return eraseArea(slot, fat::cardAreaSectors(static_cast<std::uint32_t>(sectors)), progress);
}

int HvMp3MMCEraseAllBlocks(unsigned char slot, unsigned long sectors, double* progress) {
    LibraryLock lock;
    return eraseArea(slot, sectors, progress);
}

int HvMp3MMCFormat(unsigned char slot, unsigned long sectors, double* progress) {
    LibraryLock lock;
    int result = 0;
    if (sectors <= 0xFFFFFFFFul) {
        // The layout mends the formula's FAT size where it would not cover every
        // cluster; a card no sound FAT12/FAT16 volume fits is not formatted.
        const fat::CardLayout layout = fat::cardLayout(static_cast<std::uint32_t>(sectors));
        result = layout.usable && addressable(0, layout.lastSector() + 1ul) ? 1 : 0;
        std::array<std::uint8_t, kSectorBytes> sector{};
        for (std::uint32_t s = 0; result && s <= layout.lastSector(); ++s)
            result = fat::buildCardSector(layout, s, sector) && HvMp3MMCWriteBlock(slot, s, sector.data());
    }
    if (progress) *progress = 100.0;
    return result;
}
