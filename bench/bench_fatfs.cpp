// The FAT file system alone on an in-memory volume: one 64 MB file written and read
// in 64 KB calls, as a copy program would through WriteFile/ReadFile.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/storage/fat/fat_volume.h"

namespace {

using namespace storage;
using namespace storage::fatfs;

// 262144 sectors; with 4 KB clusters that is 32768 clusters of 8 sectors before the boot sector,
// FATs and root directory are taken out.
constexpr std::uint32_t kVolumeSectors = 256 * 1024;  // 128 MB
constexpr std::uint32_t kClusterSectors = 8;          // 4 KB clusters
constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kCallBytes = 64u << 10;

// A whole FAT16 volume kept in one zero-filled vector, so the benchmark times the file system and
// memcpy and no device delay.
class MemoryDevice : public SectorDevice {
public:
    MemoryDevice() : bytes_(std::size_t(kVolumeSectors) * kSectorBytes, 0) { formatFat16(); }
    std::uint64_t sectorCount() const override { return kVolumeSectors; }
    // Sector n starts at byte n * kSectorBytes; any range that ends past the last sector is
    // refused with OutOfRange and nothing is copied.
    IoStatus read(std::uint64_t first, std::uint32_t count, std::span<std::uint8_t> data) override {
        if (first + count > kVolumeSectors) return IoStatus::OutOfRange;
        std::memcpy(data.data(), bytes_.data() + first * kSectorBytes, std::size_t(count) * kSectorBytes);
        return IoStatus::Ok;
    }
    IoStatus write(std::uint64_t first, std::uint32_t count, std::span<const std::uint8_t> data) override {
        if (first + count > kVolumeSectors) return IoStatus::OutOfRange;
        std::memcpy(bytes_.data() + first * kSectorBytes, data.data(), std::size_t(count) * kSectorBytes);
        return IoStatus::Ok;
    }

private:
    // A blank FAT16 volume: boot sector, two FATs of 128 sectors, 512 root entries.
    void formatFat16() {
        auto put16 = [&](std::size_t at, std::uint32_t v) {
            bytes_[at] = std::uint8_t(v);
            bytes_[at + 1] = std::uint8_t(v >> 8);
        };
        constexpr std::uint32_t kFatSectors = 128;
        bytes_[0] = 0xEB, bytes_[1] = 0x3C, bytes_[2] = 0x90;
        put16(11, kSectorBytes);
        bytes_[13] = kClusterSectors;
        put16(14, 1);  // reserved sectors
        bytes_[16] = 2;
        put16(17, 512);
        put16(19, 0);
        bytes_[21] = 0xF8;
        put16(22, kFatSectors);
        put16(32, kVolumeSectors & 0xFFFF);
        put16(34, kVolumeSectors >> 16);
        bytes_[510] = 0x55, bytes_[511] = 0xAA;
        // Both FAT copies start alike, the first at sector 1 and the second at 1 + 128. Entry 0
        // carries the media byte 0xF8 from offset 21, and entry 1 is all ones, so the first
        // cluster a file gets is 2.
        for (std::uint32_t copy = 0; copy < 2; ++copy) {
            std::size_t fat = (1 + copy * kFatSectors) * std::size_t(kSectorBytes);
            put16(fat, 0xFFF8);
            put16(fat + 2, 0xFFFF);
        }
    }
    std::vector<std::uint8_t> bytes_;
};

void BM_FatWrite64MB(benchmark::State& state) {
    MemoryDevice device;
    Volume volume(device);
    std::vector<std::uint8_t> chunk(kCallBytes, 0x5A);
    // The folder is made once; every pass then creates the same long-named file again inside it,
    // so each pass writes 64 MB into a file that starts out empty.
    if (!volume.makeDirectory("\\Music").ok()) state.SkipWithError("no folder");
    for (auto _ : state) {
        auto f = volume.open("\\Music\\A long file name.mp3", Disposition::CreateAlways, true);
        if (!f.ok()) {
            state.SkipWithError("create failed");
            break;
        }
        // 1024 calls of 64 KB each make up the 64 MB file.
        for (std::size_t done = 0; done < kFileBytes; done += kCallBytes)
            if (!(*f)->write(chunk).ok()) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
}
BENCHMARK(BM_FatWrite64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FatRead64MB(benchmark::State& state) {
    MemoryDevice device;
    Volume volume(device);
    std::vector<std::uint8_t> chunk(kCallBytes, 0x5A);
    {
        auto f = volume.open("\\A long file name.mp3", Disposition::CreateAlways, true);
        for (std::size_t done = 0; done < kFileBytes; done += kCallBytes) (void)(*f)->write(chunk);
    }
    for (auto _ : state) {
        // Each pass opens the file again and reads it from its start. The bytes that are read back
        // are not compared.
        auto f = volume.open("\\A long file name.mp3", Disposition::OpenExisting, false);
        if (!f.ok()) {
            state.SkipWithError("open failed");
            break;
        }
        for (std::size_t done = 0; done < kFileBytes; done += kCallBytes)
            if (!(*f)->read(chunk).ok()) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
}
BENCHMARK(BM_FatRead64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
