// Page and block primitives of the internal flash: one command frame each,
// with page data staged in and read into the medium's block buffer.
#include <cstring>

#include "devlib/channel.h"
#include "devlib/flash.h"
#include "protocol/wire.h"
#include "smartmedia/block_address.h"
#include "smartmedia/spare.h"

namespace hvmp3 {

namespace {

// The geometry and block buffer a primitive needs; false when the medium has
// no map (never scanned, released, or of an unsupported size).
bool Staging(unsigned char media, Geometry* g, std::uint8_t** buffer) {
    MediumState* s = State(media);
    if (!s || !s->blockBuffer || !GeometryOf(s->sizeIndex, g)) return false;
    *buffer = s->blockBuffer;
    return true;
}

void PutSpare(std::uint8_t* page, const sm::Spare& spare) {
    std::memcpy(page + wire::kPageData, spare.data(), spare.size());
}

// A CMD_WRITE_PAGES frame and its data: `count` pages staged back to back.
bool SendPages(std::uint8_t* staged, std::uint32_t count, std::uint32_t address, unsigned char media) {
    std::uint8_t frame[wire::kWritePagesFrame] = {};
    frame[0] = wire::CMD_WRITE_PAGES;
    frame[1] = wire::CMD_CLASS_FLASH;
    frame[2] = FlashFlag(wire::DIR_TO_DEVICE);
    wire::put32(&frame[3], address);
    wire::put24(&frame[9], wire::kPageLength);
    wire::put24(&frame[12], count);
    wire::put24(&frame[15], wire::packets(count * wire::kPageLength));
    frame[18] = media;
    return CommandWithData(frame, staged, count * wire::kPageLength);
}

// A CMD_WRITE_PAGE frame and its one page.
bool SendPage(std::uint8_t* staged, std::uint32_t address, unsigned char media) {
    std::uint8_t frame[wire::kWritePageFrame] = {};
    frame[0] = wire::CMD_WRITE_PAGE;
    frame[1] = wire::CMD_CLASS_FLASH;
    frame[2] = FlashFlag(wire::DIR_TO_DEVICE);
    wire::put32(&frame[3], address);
    wire::put16(&frame[9], wire::kPageLength);
    frame[12] = media;
    return CommandWithData(frame, staged, wire::kPageLength);
}

}  // namespace

bool MediumGeometry(unsigned char media, Geometry* g) {
    const MediumState* s = State(media);
    return s && GeometryOf(s->sizeIndex, g);
}

int ReadPages(std::uint8_t* dest, std::uint32_t count, std::uint32_t address, unsigned char media) {
    Geometry g;
    std::uint8_t* buffer = nullptr;
    // The block buffer holds one block; a longer read would overrun it.
    if (!Staging(media, &g, &buffer) || count == 0 || count > g.pagesPerBlock) return 0;
    const std::uint32_t packets = wire::packets(count * wire::kPageLength);
    std::uint8_t frame[wire::kReadPagesFrame] = {};
    frame[0] = wire::CMD_READ_PAGES;
    frame[1] = wire::CMD_CLASS_FLASH;
    frame[2] = FlashFlag(wire::DIR_TO_HOST);
    wire::put32(&frame[3], address);
    wire::put24(&frame[9], wire::kPageLength);
    wire::put24(&frame[12], count);
    wire::put24(&frame[15], packets);
    frame[18] = media;
    // A whole block is a multiple of 64 bytes, so the rounded reply always fits the buffer.
    if (!CommandWithReply(frame, buffer, packets * wire::kPacket)) return 0;
    if (dest)
        for (std::uint32_t p = 0; p < count; ++p)
            std::memcpy(dest + p * wire::kPageData, buffer + p * wire::kPageLength, wire::kPageData);
    return 1;
}

int ReadSpareInfo(std::uint8_t* dest, std::uint32_t address, unsigned char media) {
    Geometry g;
    if (!dest || !MediumGeometry(media, &g)) return 0;
    std::uint8_t frame[wire::kReadSpareInfoFrame] = {};
    frame[0] = wire::CMD_READ_SPARE_INFO;
    frame[1] = wire::CMD_CLASS_FLASH;
    frame[2] = FlashFlag(wire::DIR_TO_HOST);
    wire::put32(&frame[3], address);
    wire::put24(&frame[9], wire::kPageLength);
    wire::put24(&frame[12], kSpareInfoBlocks);
    wire::put24(&frame[15], wire::kPageData * g.pagesPerBlock);
    wire::put24(&frame[18], wire::packets(kSpareInfoBytes));
    frame[21] = media;
    return CommandWithReply(frame, dest, kSpareInfoBytes) ? 1 : 0;
}

int EraseBlock(std::uint32_t address, unsigned char media, std::uint32_t* status) {
    Geometry g;
    if (!MediumGeometry(media, &g)) return 0;
    std::uint8_t frame[wire::kEraseBlockFrame] = {};
    frame[0] = wire::CMD_ERASE_BLOCK;
    frame[1] = wire::CMD_CLASS_FLASH;
    frame[2] = FlashFlag(wire::DIR_TO_DEVICE);
    wire::put32(&frame[3], address);
    wire::put16(&frame[9], g.pagesPerBlock);
    frame[12] = media;
    std::uint8_t reply[wire::kEraseReply] = {};
    if (!CommandWithReply(frame, reply, sizeof reply)) return 0;
    if (status) *status = wire::get24(reply);
    return 1;
}

int WriteDataPage(const std::uint8_t* data, std::uint32_t address, std::uint16_t lba, unsigned char media) {
    Geometry g;
    std::uint8_t* page = nullptr;
    // A logical block number wider than the address field would name another block.
    if (!data || !Staging(media, &g, &page) || (lba != kNoLogicalBlock && lba > sm::kMaxBlockAddress)) return 0;
    std::memcpy(page, data, wire::kPageData);
    const std::optional<std::uint16_t> field =
        lba == kNoLogicalBlock ? std::nullopt : std::optional<std::uint16_t>(lba);
    PutSpare(page, sm::dataPageSpare(std::span<const std::uint8_t>(page, wire::kPageData), field));
    return SendPage(page, address, media) ? 1 : 0;
}

int WriteMarkerPage(std::uint32_t address, std::uint16_t value, unsigned char media) {
    Geometry g;
    std::uint8_t* page = nullptr;
    if (!Staging(media, &g, &page)) return 0;
    // 0xFF data leaves the file data already in the page as it is.
    std::memset(page, 0xFF, wire::kPageData);
    PutSpare(page, sm::markerPageSpare(value));
    return SendPage(page, address, media) ? 1 : 0;
}

int WriteSystemPages(const std::uint8_t* data, std::uint32_t count, std::uint32_t address, std::uint8_t tag,
                     unsigned char media) {
    Geometry g;
    std::uint8_t* staged = nullptr;
    if (!Staging(media, &g, &staged) || count == 0 || count > g.pagesPerBlock) return 0;
    for (std::uint32_t p = 0; p < count; ++p) {
        std::uint8_t* page = staged + p * wire::kPageLength;
        if (data)
            std::memcpy(page, data + p * wire::kPageData, wire::kPageData);
        else
            std::memset(page, 0xFF, wire::kPageData);
        PutSpare(page, sm::systemPageSpare(p, tag));
    }
    return SendPages(staged, count, address, media) ? 1 : 0;
}

int WriteBadBlock(std::uint32_t address, std::uint32_t count, unsigned char media) {
    Geometry g;
    std::uint8_t* staged = nullptr;
    if (!Staging(media, &g, &staged) || count == 0 || count > g.pagesPerBlock) return 0;
    std::memset(staged, 0, count * wire::kPageLength);
    return SendPages(staged, count, address, media) ? 1 : 0;
}

bool EraseBlockOk(const Geometry& g, std::uint32_t block, unsigned char media) {
    return EraseBlockChecked(g, block, media) == EraseOutcome::Erased;
}

EraseOutcome EraseBlockChecked(const Geometry& g, std::uint32_t block, unsigned char media) {
    std::uint32_t status = 1;
    if (!EraseBlock(PageAddress(g, block, 0), media, &status)) return EraseOutcome::NoAnswer;
    return status == 0 ? EraseOutcome::Erased : EraseOutcome::Refused;
}

}  // namespace hvmp3
