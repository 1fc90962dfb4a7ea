// System-area programming on the flash: erase, layout, verified file writes,
// version marks and the closing of the reserved area.
#include "devlib/system_area.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "devlib/flash.h"
#include "devlib/images.h"
#include "smartmedia/block_map.h"
#include "smartmedia/spare.h"

namespace hvmp3 {

namespace {

// Marker pages of a file's first block: aux first, aux second, version first, version second.
constexpr std::uint32_t kFirstMarkerPage = 2;

struct MapView {
    MediumState* state = nullptr;
    Geometry g;
    std::uint8_t* map = nullptr;
};

bool Open(unsigned char media, MapView* m) {
    m->state = State(media);
    if (!m->state || !m->state->blockMap || !MediumGeometry(media, &m->g)) return false;
    m->map = m->state->blockMap;
    return true;
}

// Data bytes of `count` pages in the block buffer against the image.
bool ReadBackMatches(const std::uint8_t* buffer, const std::uint8_t* image, std::uint32_t count) {
    for (std::uint32_t p = 0; p < count; ++p)
        if (std::memcmp(buffer + p * sm::kPage, image + p * sm::kData, sm::kData) != 0) return false;
    return true;
}

}  // namespace

bool EraseMedium(unsigned char media, const FileSetView& files) {
    MapView m;
    if (!Open(media, &m)) return true;
    const std::uint32_t first = m.state->cisBlock + 1;
    if (first >= m.g.blocks) return true;
    std::uint8_t* map = m.map;
    return SweepErase(media, first, m.g.blocks,
                      {.pick = [&files](std::uint8_t code) { return code == sm::BLOCK_FREE || files.hasCode(code); },
                       .settle =
                           [map](std::uint32_t block, EraseOutcome e) {
                               map[block] = e == EraseOutcome::Erased ? sm::BLOCK_FREE : sm::BLOCK_BAD;
                               return true;
                           },
                       .progress = EraseSweep::Progress::StepPerBlockErased,
                       .step = 100.0 / (m.g.blocks - first)});
}

bool MarkSystemArea(unsigned char media, const FileSetView& files) {
    MapView m;
    if (!Open(media, &m)) return false;
    const std::uint32_t cis = m.state->cisBlock, last = m.g.blocks - 1;
    for (std::uint32_t k = m.state->firstReserved; k <= last; ++k)
        if (m.map[k] != sm::BLOCK_BAD) m.map[k] = sm::BLOCK_SYSTEM;
    const std::uint8_t bootCode = files.bootCode;
    std::uint32_t given = 0;
    for (std::uint32_t k = cis + 1; k <= last && given < kBootBlocks; ++k)
        if (m.map[k] != sm::BLOCK_BAD) m.map[k] = bootCode, ++given;

    // The boot manager's blocks (three good ones, skipping the bad met on the
    // way), then the reserved area.
    std::vector<std::uint32_t> toWrite;
    std::uint32_t bad = 0;
    for (std::uint32_t k = cis + 1; k <= last && k <= cis + kBootBlocks + bad; ++k) {
        if (m.map[k] == sm::BLOCK_BAD)
            ++bad;
        else if (files.hasCode(m.map[k]))
            toWrite.push_back(k);
    }
    for (std::uint32_t k = m.state->firstReserved; k <= last; ++k)
        if (files.hasCode(m.map[k]) && (toWrite.empty() || k > toWrite.back())) toWrite.push_back(k);

    const double step = toWrite.empty() ? 0.0 : 100.0 / double(toWrite.size());
    for (std::uint32_t k : toWrite) {
        if (!WriteSystemPages(nullptr, m.g.pagesPerBlock, PageAddress(m.g, k, 0), sm::CodeToTag(m.map[k]), media))
            return false;
        HvMp3SetProgress(step);
    }
    SetProgressTotal(100.0);
    return true;
}

bool WriteSystemFile(const std::uint8_t* image, std::size_t length, std::size_t bufferSize, std::uint8_t code,
                     std::uint32_t* cursor, unsigned char media, const FileSetView& files) {
    MapView m;
    if (!Open(media, &m) || !cursor || (length && !image)) return false;
    const std::uint32_t ppb = m.g.pagesPerBlock;
    const std::size_t pages = (length + sm::kData - 1) / sm::kData;
    const std::size_t blocks = (pages + ppb - 1) / ppb;
    const std::uint32_t n = std::max<std::uint32_t>(files.count, 1);
    const std::uint32_t share = 50 / n;
    const std::uint8_t tag = sm::CodeToTag(code);

    for (std::size_t i = 0; i < blocks;) {
        // The last block holds the remaining pages, and always page 1 with its tag mark.
        std::uint32_t count = ppb;
        if (i == blocks - 1) {
            const std::size_t rest = pages - i * ppb;
            count = std::max<std::uint32_t>(static_cast<std::uint32_t>(rest), 2);
        }
        const std::size_t offset = i * ppb * sm::kData;
        if (offset + std::size_t(count) * sm::kData > bufferSize) return false;
        const std::uint8_t* data = image + offset;

        std::uint32_t k = *cursor;
        while (k < m.g.blocks && m.map[k] != sm::BLOCK_SYSTEM) ++k;
        if (k >= m.g.blocks) return false;  // out of system blocks
        const std::uint32_t address = PageAddress(m.g, k, 0);
        if (!EraseBlockOk(m.g, k, media)) {
            m.map[k] = sm::BLOCK_BAD;
            return false;
        }
        if (!WriteSystemPages(data, count, address, tag, media)) return false;
        if (!ReadPages(nullptr, count, address, media)) return false;
        *cursor = k + 1;
        if (ReadBackMatches(m.state->blockBuffer, data, count)) {
            m.map[k] = code;
            SetProgressTotal((code - 3) * 100.0 / n + double(i * share / blocks) + share);
            ++i;
            continue;
        }
        // The block does not keep what it was given: retire it on the flash and
        // write the same image block into the next system block.
        if (!EraseBlockOk(m.g, k, media)) {
            m.map[k] = sm::BLOCK_BAD;
            return false;
        }
        if (!WriteBadBlock(address, 2, media)) return false;
        m.map[k] = sm::BLOCK_BAD;
        SetProgressTotal((code - 3) * 100.0 / n + double(i * share / blocks) + share);
    }
    return true;
}

bool WriteVersionMarks(unsigned char media, std::uint8_t code, const fw::VersionPairs& versions) {
    MapView m;
    if (!Open(media, &m)) return false;
    std::uint32_t k = m.state->firstReserved;
    while (k < m.g.blocks && m.map[k] != code) ++k;
    if (k >= m.g.blocks) return false;
    const std::uint16_t values[4] = {versions.aux[0], versions.aux[1], versions.version[0], versions.version[1]};
    for (std::uint32_t i = 0; i < 4; ++i)
        if (!WriteMarkerPage(PageAddress(m.g, k, kFirstMarkerPage + i), values[i], media)) return false;
    return true;
}

bool CloseReservedArea(unsigned char media, std::uint32_t cursor, std::uint8_t code, const FileSetView& /*files*/) {
    MapView m;
    if (!Open(media, &m)) return false;
    const std::uint8_t tag = sm::CodeToTag(code);
    const Geometry g = m.g;
    // Only system-area blocks: a free or assigned block may hold the volume's data.
    // A block that refuses the erase is written all the same and keeps its place in
    // the map: it still carries its system marks, so the next scan counts it as a
    // system block, and mapping it bad would leave the map saying otherwise.
    const bool done = SweepErase(
        media, cursor, m.g.blocks,
        {.pick =
             [](std::uint8_t c) {
                 return c != sm::BLOCK_BAD && c != sm::BLOCK_FREE && c != sm::BLOCK_ASSIGNED && c != sm::BLOCK_CIS;
             },
         .settle =
             [&](std::uint32_t block, EraseOutcome) {
                 return WriteSystemPages(nullptr, g.pagesPerBlock, PageAddress(g, block, 0), tag, media) != 0;
             },
         .progress = EraseSweep::Progress::StepPerBlockErased,
         .step = cursor < m.g.blocks ? 100.0 / (m.g.blocks - cursor) : 0.0});
    if (!done) return false;
    SetProgressTotal(100.0);
    return true;
}

namespace {

// Reads the spare information of every block, as the next scan does.
bool ReadAllSpareInfo(const MapView& m, unsigned char media, std::vector<std::uint8_t>* entries) {
    entries->assign(std::size_t(m.g.blocks) * kSpareInfoEntry, 0);
    std::vector<std::uint8_t> chunk(kSpareInfoBytes);
    for (std::uint32_t k = 0; k < m.g.blocks; k += kSpareInfoBlocks) {
        if (!ReadSpareInfo(chunk.data(), PageAddress(m.g, k, 0), media)) return false;
        const std::uint32_t n = std::min(kSpareInfoBlocks, m.g.blocks - k);
        std::memcpy(entries->data() + std::size_t(k) * kSpareInfoEntry, chunk.data(), std::size_t(n) * kSpareInfoEntry);
    }
    return true;
}

bool IsSystemCode(const FileSetView& files, std::uint8_t code) {
    return code == sm::BLOCK_SYSTEM || files.hasCode(code);
}

// Pages 0 and 1 of a block as the refinement reads them: the file code its marks
// give, BLOCK_SYSTEM when they name no file. False when the read fails.
bool ReadBlockCode(const MapView& m, unsigned char media, std::uint32_t block, const FileSetView& files,
                   std::uint8_t* code) {
    if (!ReadPages(nullptr, 2, PageAddress(m.g, block, 0), media)) return false;
    sm::Spare s0, s1;
    std::memcpy(s0.data(), m.state->blockBuffer + sm::kData, sm::kSpare);
    std::memcpy(s1.data(), m.state->blockBuffer + sm::kPage + sm::kData, sm::kSpare);
    const auto tag = sm::systemPage1Tag(s1);
    *code = sm::isSystemPage0(s0) && tag && files.hasTag(*tag) ? sm::TagToCode(*tag) : sm::BLOCK_SYSTEM;
    return true;
}

}  // namespace

bool VerifySystemArea(unsigned char media, const FileSetView& files, const FileImages& images) {
    MapView m;
    if (!Open(media, &m)) return false;
    std::vector<std::uint8_t> entries;
    if (!ReadAllSpareInfo(m, media, &entries)) return false;
    const std::uint32_t cis = m.state->cisBlock;

    // The next scan must find the same CIS block and, after it, system blocks exactly
    // where the map has them. A block the map has as bad or free may read either way:
    // the scan treats both as outside the system area.
    std::vector<std::uint8_t> read(m.g.blocks, sm::BLOCK_BAD);
    for (std::uint32_t k = 0; k < m.g.blocks; ++k) {
        const std::uint8_t* e = entries.data() + std::size_t(k) * kSpareInfoEntry;
        if (k < cis && IsCisCandidate(e)) return false;
        if (k == cis) {
            if (!IsCisCandidate(e)) return false;
            read[k] = sm::BLOCK_CIS;
            continue;
        }
        if (k < cis) continue;
        read[k] = ClassifyBlock(e, files);
        if ((read[k] == sm::BLOCK_SYSTEM) != IsSystemCode(files, m.map[k])) return false;
    }
    // The version reading and the next update in place find the configured area.
    const std::uint32_t reserved = ReadReservedBlocks(m.g.pagesPerBlock);
    if (CountSystemBlocks(read.data(), m.g.blocks) != reserved) return false;
    const std::uint32_t firstReserved = PlaceReservedArea(read.data(), m.g.blocks, reserved);

    // Each file's marks: its blocks carry its tag, and the first block the version
    // reading will take for it holds the versions written.
    for (std::uint32_t k = cis + 1; k < m.g.blocks; ++k) {
        if (read[k] != sm::BLOCK_SYSTEM) continue;
        std::uint8_t code = sm::BLOCK_SYSTEM;
        if (!ReadBlockCode(m, media, k, files, &code)) return false;
        // A block mapped BLOCK_SYSTEM may carry any tag: the closing of the area marks
        // the rest with the last file's.
        if (m.map[k] != sm::BLOCK_SYSTEM && files.hasCode(m.map[k]) && m.map[k] != code) return false;
        read[k] = code;
    }
    for (std::uint32_t f = 0; f < files.count; ++f) {
        if (images.length[f] == 0) continue;
        const std::uint8_t code = files.code[f];
        std::uint32_t k = firstReserved;
        while (k < m.g.blocks && read[k] != code) ++k;
        if (k >= m.g.blocks) return false;
        if (!ReadPages(nullptr, 4, PageAddress(m.g, k, kFirstMarkerPage), media)) return false;
        const fw::VersionPairs& v = images.versions[f];
        const std::uint16_t want[4] = {v.aux[0], v.aux[1], v.version[0], v.version[1]};
        for (std::uint32_t p = 0; p < 4; ++p) {
            const std::uint8_t* spare = m.state->blockBuffer + p * sm::kPage + sm::kData;
            if (std::uint16_t(spare[sm::kAddressField1At] | spare[sm::kAddressField1At + 1] << 8) != want[p])
                return false;
        }
    }
    return true;
}

}  // namespace hvmp3
