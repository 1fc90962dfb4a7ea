// System-area programming on the flash: erase, layout, verified file writes,
// version marks and the closing of the reserved area.
#include "devlib/system_area.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "devlib/flash.h"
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

std::uint32_t FileCount(const _BinaryFilesInformation* files) {
    return std::min<std::uint32_t>(files->NumberOfBinaryFiles, kMaxBinaryFiles);
}

// Data bytes of `count` pages in the block buffer against the image.
bool ReadBackMatches(const std::uint8_t* buffer, const std::uint8_t* image, std::uint32_t count) {
    for (std::uint32_t p = 0; p < count; ++p)
        if (std::memcmp(buffer + p * sm::kPage, image + p * sm::kData, sm::kData) != 0) return false;
    return true;
}

}  // namespace

bool IsFileCode(const _BinaryFilesInformation* files, std::uint8_t code) {
    if (!files) return false;
    for (std::uint32_t k = 0; k < FileCount(files); ++k)
        if (sm::TagToCode(files->FileTag[k]) == code) return true;
    return false;
}

bool EraseMedium(unsigned char media, const _BinaryFilesInformation* files) {
    MapView m;
    if (!Open(media, &m)) return true;
    const std::uint32_t first = m.state->cisBlock + 1;
    if (first >= m.g.blocks) return true;
    const double step = 100.0 / (m.g.blocks - first);
    for (std::uint32_t k = first; k < m.g.blocks; ++k) {
        if (m.map[k] != sm::BLOCK_FREE && !IsFileCode(files, m.map[k])) continue;
        const EraseOutcome e = EraseBlockChecked(m.g, k, media);
        if (e == EraseOutcome::NoAnswer) return false;
        m.map[k] = e == EraseOutcome::Erased ? sm::BLOCK_FREE : sm::BLOCK_BAD;
        HvMp3SetProgress(step);
    }
    return true;
}

bool MarkSystemArea(unsigned char media, const _BinaryFilesInformation* files) {
    MapView m;
    if (!Open(media, &m)) return false;
    const std::uint32_t cis = m.state->cisBlock, last = m.g.blocks - 1;
    for (std::uint32_t k = m.state->firstReserved; k <= last; ++k)
        if (m.map[k] != sm::BLOCK_BAD) m.map[k] = sm::BLOCK_SYSTEM;
    const std::uint8_t bootCode = sm::TagToCode(files->FileTag[files->BootManagerFileNumber - 1]);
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
        else if (IsFileCode(files, m.map[k]))
            toWrite.push_back(k);
    }
    for (std::uint32_t k = m.state->firstReserved; k <= last; ++k)
        if (IsFileCode(files, m.map[k]) && (toWrite.empty() || k > toWrite.back())) toWrite.push_back(k);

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
                     std::uint32_t* cursor, unsigned char media, const _BinaryFilesInformation* files) {
    MapView m;
    if (!Open(media, &m) || !cursor || (length && !image)) return false;
    const std::uint32_t ppb = m.g.pagesPerBlock;
    const std::size_t pages = (length + sm::kData - 1) / sm::kData;
    const std::size_t blocks = (pages + ppb - 1) / ppb;
    const std::uint32_t n = std::max<std::uint32_t>(FileCount(files), 1);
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

bool CloseReservedArea(unsigned char media, std::uint32_t cursor, std::uint8_t code,
                       const _BinaryFilesInformation* /*files*/) {
    MapView m;
    if (!Open(media, &m)) return false;
    const std::uint8_t tag = sm::CodeToTag(code);
    const double step = cursor < m.g.blocks ? 100.0 / (m.g.blocks - cursor) : 0.0;
    for (std::uint32_t k = cursor; k < m.g.blocks; ++k) {
        // Only system-area blocks: a free or assigned block may hold the volume's data.
        const std::uint8_t c = m.map[k];
        if (c == sm::BLOCK_BAD || c == sm::BLOCK_FREE || c == sm::BLOCK_ASSIGNED || c == sm::BLOCK_CIS) continue;
        const EraseOutcome e = EraseBlockChecked(m.g, k, media);
        if (e == EraseOutcome::NoAnswer) return false;
        if (e == EraseOutcome::Refused) {
            m.map[k] = sm::BLOCK_BAD;
            continue;
        }
        if (!WriteSystemPages(nullptr, m.g.pagesPerBlock, PageAddress(m.g, k, 0), tag, media)) return false;
        HvMp3SetProgress(step);
    }
    SetProgressTotal(100.0);
    return true;
}

}  // namespace hvmp3
