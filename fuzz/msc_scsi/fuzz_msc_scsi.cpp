// libFuzzer target: the player's mass-storage personality takes whatever CDBs and
// data buffers the PC sends. The input is a run of commands, each
//   [cdb length][cdb bytes][data length, 2 bytes][direction][data bytes]
// executed in turn against a small player whose flash holds a hand-made system
// area and a few written blocks. Every sense and INQUIRY answer is decoded back.
// The target looks for out-of-bounds access (sanitizers) and for answers that do
// not decode.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fwimage/image.h"
#include "fwimage/sample.h"
#include "scsi/scsi.h"
#include "sim/mass_storage.h"
#include "smartmedia/smartmedia.h"

namespace {

constexpr unsigned kSize = 3;  // 1024 blocks of 16 pages: the smallest flash

// Writes the image into consecutive pages from the start of `block`, one 512-byte chunk per page,
// each spare carrying the page's index within its block and the tag. When marks is set, pages 2 to
// 5 of the first block are programmed afterwards with all-0xFF data and marker spares numbered 1
// to 4.
void programSystemFile(sim::Nand& nand, std::uint32_t block, std::uint8_t tag, const std::vector<std::uint8_t>& image,
                       bool marks) {
    const std::uint32_t ppb = nand.geometry().pagesPerBlock;
    // At least two pages are written; for example, an image of 1000 bytes or an empty one both
    // take 2.
    const std::size_t pages = std::max<std::size_t>((image.size() + 511) / 512, 2);
    for (std::size_t p = 0; p < pages; ++p) {
        std::array<std::uint8_t, sm::kPage> raw{};
        const std::size_t at = p * 512;
        // raw starts zeroed, so the rest of the last page, and any page past the image, holds zero
        // data.
        if (at < image.size())
            std::memcpy(raw.data(), image.data() + at, std::min<std::size_t>(512, image.size() - at));
        const sm::Spare spare = sm::systemPageSpare(std::uint32_t(p % ppb), tag);
        std::memcpy(raw.data() + sm::kData, spare.data(), spare.size());
        // With 16 pages per block, page 17 goes to page 1 of the next block.
        nand.programPage(block + std::uint32_t(p / ppb), std::uint32_t(p % ppb), raw);
    }
    if (!marks) return;
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::array<std::uint8_t, sm::kPage> raw;
        raw.fill(0xFF);
        const sm::Spare spare = sm::markerPageSpare(std::uint16_t(i + 1));
        std::memcpy(raw.data() + sm::kData, spare.data(), spare.size());
        nand.programPage(block, 2 + i, raw);
    }
}

std::vector<std::uint8_t> sampleImage(std::uint32_t seed) {
    const std::string text = fw::MakeSampleSRecord(seed, 6000, {});
    fw::Image image;
    // BuildSRecordImage resets image first, so a build that fails leaves the returned bytes empty.
    fw::BuildSRecordImage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {}, 16, &image);
    return image.bytes;
}

// Block 0 page 0 gets the CIS page, block 1 gets a 'P'-tagged file without markers and block 900
// gets a tag-0 file with markers. The process aborts with the player's problem text when power-on
// fails.
std::shared_ptr<sim::MassStorage> makePlayer() {
    auto player = sim::Player::makeFresh(kSize, {}, {});
    sim::Nand& nand = player->nand();
    std::array<std::uint8_t, sm::kPage> cis{};
    const auto page = sm::cisPage();
    std::memcpy(cis.data(), page.data(), page.size());
    const sm::Spare cisSpare = sm::dataPageSpare(page, std::nullopt);
    std::memcpy(cis.data() + sm::kData, cisSpare.data(), cisSpare.size());
    nand.programPage(0, 0, cis);
    programSystemFile(nand, 1, 'P', sampleImage(1), false);
    programSystemFile(nand, 900, 0, sampleImage(2), true);
    auto msc = std::make_shared<sim::MassStorage>(std::shared_ptr<sim::Player>(std::move(player)));
    if (!msc->powerOn()) {
        std::fprintf(stderr, "fuzz player does not boot: %s\n", msc->problem().c_str());
        std::abort();
    }
    return msc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The player is built once per process, so whatever one input writes is still there for the
    // next.
    static std::shared_ptr<sim::MassStorage> msc = makePlayer();
    std::size_t at = 0;
    std::vector<std::uint8_t> buffer;
    while (at < size) {
        // Gives a length of 0 to 19; for example, 42 gives 2. The length is cut short at the end
        // of the input.
        const std::size_t wanted = data[at++] % 20;
        const std::size_t cdbLength = std::min(wanted, size - at);
        const std::vector<std::uint8_t> cdb(data + at, data + at + cdbLength);
        at += cdbLength;
        std::size_t dataLength = 0;
        if (at + 2 <= size) {
            // This is a big-endian 16-bit length. With fewer than two bytes left the length is 0,
            // and a single remaining byte becomes the direction.
            dataLength = (std::size_t(data[at]) << 8 | data[at + 1]) % (64 * 1024 + 1);
            at += 2;
        }
        const auto direction = at < size ? storage::DataDirection(data[at++] % 3) : storage::DataDirection::None;
        buffer.assign(dataLength, 0);
        // Only the bytes the input still has are copied; the rest of the buffer stays zero.
        const std::size_t given = std::min(dataLength, size - at);
        if (given) std::memcpy(buffer.data(), data + at, given);
        at += given;

        storage::ScsiRequest request{cdb, direction, buffer};
        const storage::ScsiResult r = msc->execute(request);
        // The target may never claim more bytes than the buffer holds.
        if (r.transferred > buffer.size()) std::abort();
        if (r.scsiStatus == storage::kScsiStatusCheckCondition && !scsi::decodeSense(r.sense)) std::abort();
        // The buffer is decoded as both sense data and INQUIRY data whatever the command was. The
        // results are unused, so only the sanitizers judge these calls.
        scsi::decodeSense(buffer);
        scsi::decodeInquiry(buffer);
    }
    return 0;
}
