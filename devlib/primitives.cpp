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
    // Needs a block buffer and a known geometry for the stored size index; otherwise the primitive
    // gives up before any command is sent.
    MediumState* s = State(media);
    if (!s || !s->blockBuffer || !GeometryOf(s->sizeIndex, g)) return false;
    *buffer = s->blockBuffer;
    return true;
}

// The spare goes right after the data part, within the flashpage::kLength bytes of the page.
void PutSpare(std::uint8_t* page, const sm::Spare& spare) {
    std::memcpy(page + flashpage::kData, spare.data(), spare.size());
}

// A CMD_READ_PAGES or CMD_WRITE_PAGES frame for `count` whole pages.
wire::FrameBytes PagesFrame(std::uint8_t op, std::uint8_t direction, std::uint32_t address, std::uint32_t count,
                            unsigned char media) {
    // The packet count follows from the full page length, data and spare, times the number of
    // pages.
    return wire::encodeFrame({.cls = wire::CMD_CLASS_FLASH,
                              .op = op,
                              .flag = FlashFlag(direction),
                              .unit = media,
                              .address = address,
                              .pageLength = flashpage::kLength,
                              .count = count,
                              .packets = wire::packets(count * flashpage::kLength)});
}

// A CMD_WRITE_PAGES frame and its data: `count` pages staged back to back.
bool SendPages(std::uint8_t* staged, std::uint32_t count, std::uint32_t address, unsigned char media) {
    // The pages go as staged, each with its data and spare bytes, back to back.
    const wire::FrameBytes frame = PagesFrame(wire::CMD_WRITE_PAGES, wire::DIR_TO_DEVICE, address, count, media);
    return CommandWithData(frame.span(), staged, count * flashpage::kLength);
}

// A CMD_WRITE_PAGE frame and its one page.
bool SendPage(std::uint8_t* staged, std::uint32_t address, unsigned char media) {
    const wire::FrameBytes frame = wire::encodeFrame({.cls = wire::CMD_CLASS_FLASH,
                                                      .op = wire::CMD_WRITE_PAGE,
                                                      .flag = FlashFlag(wire::DIR_TO_DEVICE),
                                                      .unit = media,
                                                      .address = address,
                                                      .pageLength = flashpage::kLength});
    // One whole page goes, data and spare together.
    return CommandWithData(frame.span(), staged, flashpage::kLength);
}

}  // namespace

// Needs only a known size index, not a block buffer, which lets ReadSpareInfo and EraseBlock work
// without one.
bool MediumGeometry(unsigned char media, Geometry* g) {
    const MediumState* s = State(media);
    return s && GeometryOf(s->sizeIndex, g);
}

// The reply lands in the block buffer, and only the data part of each page is copied out, packed
// at flashpage::kData apart. The spare bytes stay behind. A null `dest` still reads the pages into
// the buffer.
int ReadPages(std::uint8_t* dest, std::uint32_t count, std::uint32_t address, unsigned char media) {
    Geometry g;
    std::uint8_t* buffer = nullptr;
    // The block buffer holds one block; a longer read would overrun it.
    if (!Staging(media, &g, &buffer) || count == 0 || count > g.pagesPerBlock) return 0;
    // The reply is taken in whole packets, so it can be longer than count whole pages.
    const std::uint32_t packets = wire::packets(count * flashpage::kLength);
    const wire::FrameBytes frame = PagesFrame(wire::CMD_READ_PAGES, wire::DIR_TO_HOST, address, count, media);
    // A whole block is a multiple of 64 bytes, so the rounded reply always fits the buffer.
    if (!CommandWithReply(frame.span(), buffer, packets * wire::kPacket)) return 0;
    if (dest)
        for (std::uint32_t p = 0; p < count; ++p)
            std::memcpy(dest + p * flashpage::kData, buffer + p * flashpage::kLength, flashpage::kData);
    return 1;
}

// The reply goes directly into `dest`, which must hold kSpareInfoBytes. The block buffer is not
// used.
int ReadSpareInfo(std::uint8_t* dest, std::uint32_t address, unsigned char media) {
    Geometry g;
    if (!dest || !MediumGeometry(media, &g)) return 0;
    const wire::FrameBytes frame = wire::encodeFrame({.cls = wire::CMD_CLASS_FLASH,
                                                      .op = wire::CMD_READ_SPARE_INFO,
                                                      .flag = FlashFlag(wire::DIR_TO_HOST),
                                                      .unit = media,
                                                      .address = address,
                                                      .pageLength = flashpage::kLength,
                                                      .count = kSpareInfoBlocks,
                                                      .blockBytes = std::uint32_t(flashpage::kData * g.pagesPerBlock),
                                                      .packets = wire::packets(kSpareInfoBytes)});
    return CommandWithReply(frame.span(), dest, kSpareInfoBytes) ? 1 : 0;
}

// Erases one block of pagesPerBlock pages. When the command fails, `status` is left untouched and
// 0 is returned.
int EraseBlock(std::uint32_t address, unsigned char media, std::uint32_t* status) {
    Geometry g;
    if (!MediumGeometry(media, &g)) return 0;
    const wire::FrameBytes frame = wire::encodeFrame({.cls = wire::CMD_CLASS_FLASH,
                                                      .op = wire::CMD_ERASE_BLOCK,
                                                      .flag = FlashFlag(wire::DIR_TO_DEVICE),
                                                      .unit = media,
                                                      .address = address,
                                                      .count = g.pagesPerBlock});
    std::uint8_t reply[wire::kEraseReply] = {};
    if (!CommandWithReply(frame.span(), reply, sizeof reply)) return 0;
    // The device's own answer to the erase; EraseBlockChecked reads 0 as success.
    if (status) *status = wire::decodeEraseReply(reply).status;
    return 1;
}

// Stages the page at the start of the block buffer. kNoLogicalBlock writes a spare with no logical
// block number.
int WriteDataPage(const std::uint8_t* data, std::uint32_t address, std::uint16_t lba, unsigned char media) {
    Geometry g;
    std::uint8_t* page = nullptr;
    // A logical block number wider than the address field would name another block.
    if (!data || !Staging(media, &g, &page) || (lba != kNoLogicalBlock && lba > sm::kMaxBlockAddress)) return 0;
    std::memcpy(page, data, flashpage::kData);
    const std::optional<std::uint16_t> field =
        lba == kNoLogicalBlock ? std::nullopt : std::optional<std::uint16_t>(lba);
    // The spare is computed over the data as it was copied into the staged page.
    PutSpare(page, sm::dataPageSpare(std::span<const std::uint8_t>(page, flashpage::kData), field));
    return SendPage(page, address, media) ? 1 : 0;
}

// Writes a page whose spare carries `value`, and no file data.
int WriteMarkerPage(std::uint32_t address, std::uint16_t value, unsigned char media) {
    Geometry g;
    std::uint8_t* page = nullptr;
    if (!Staging(media, &g, &page)) return 0;
    // 0xFF data leaves the file data already in the page as it is.
    std::memset(page, 0xFF, flashpage::kData);
    PutSpare(page, sm::markerPageSpare(value));
    return SendPage(page, address, media) ? 1 : 0;
}

// Page p of the run gets a spare made from its index and `tag`. A null `data` gives every page
// 0xFF data and only the spares. The source is read flashpage::kData bytes per page.
int WriteSystemPages(const std::uint8_t* data, std::uint32_t count, std::uint32_t address, std::uint8_t tag,
                     unsigned char media) {
    Geometry g;
    std::uint8_t* staged = nullptr;
    if (!Staging(media, &g, &staged) || count == 0 || count > g.pagesPerBlock) return 0;
    for (std::uint32_t p = 0; p < count; ++p) {
        std::uint8_t* page = staged + p * flashpage::kLength;
        if (data)
            std::memcpy(page, data + p * flashpage::kData, flashpage::kData);
        else
            std::memset(page, 0xFF, flashpage::kData);
        PutSpare(page, sm::systemPageSpare(p, tag));
    }
    return SendPages(staged, count, address, media) ? 1 : 0;
}

// Both the data and the spare bytes of each page are zeroed before writing.
int WriteBadBlock(std::uint32_t address, std::uint32_t count, unsigned char media) {
    Geometry g;
    std::uint8_t* staged = nullptr;
    if (!Staging(media, &g, &staged) || count == 0 || count > g.pagesPerBlock) return 0;
    std::memset(staged, 0, count * flashpage::kLength);
    return SendPages(staged, count, address, media) ? 1 : 0;
}

// A block that did not answer and one that refused both count as not erased.
bool EraseBlockOk(const Geometry& g, std::uint32_t block, unsigned char media) {
    return EraseBlockChecked(g, block, media) == EraseOutcome::Erased;
}

EraseOutcome EraseBlockChecked(const Geometry& g, std::uint32_t block, unsigned char media) {
    std::uint32_t status = 1;
    // The block is named by the address of its first page.
    if (!EraseBlock(PageAddress(g, block, 0), media, &status)) return EraseOutcome::NoAnswer;
    // Any status other than 0 means the device refused the erase.
    return status == 0 ? EraseOutcome::Erased : EraseOutcome::Refused;
}

}  // namespace hvmp3
