// libFuzzer target: the input is a volume image. It is mounted, every folder is
// listed, every file read, and on a volume that mounts writable a few changes are
// made, all on an in-memory copy. The sanitizers catch any access outside it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/storage/fat/fat_volume.h"

namespace {

using namespace storage;
using namespace storage::fatfs;

constexpr std::size_t kMaxImage = 1u << 20;
// The input is the start of a volume; the device is at least this large and reads
// zeros past the input, so a small input can hold a FAT16 volume's boot sector,
// FATs and root folder while its clusters lie in the zeros.
constexpr std::size_t kMinDeviceSectors = 4400;

// The input as the start of the device, zeros after it; written sectors are kept
// aside so that no run pays for a device-sized buffer.
class InputDevice : public SectorDevice {
public:
    InputDevice(const std::uint8_t* data, std::size_t size, std::uint64_t sectors)
        : input_(data, data + size), sectors_(sectors) {}
    std::uint64_t sectorCount() const override { return sectors_; }
    IoStatus read(std::uint64_t first, std::uint32_t count, std::span<std::uint8_t> data) override {
        if (first + count > sectors_ || data.size() < std::size_t(count) * kSectorBytes) return IoStatus::OutOfRange;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* out = data.data() + std::size_t(i) * kSectorBytes;
            std::uint64_t at = (first + i) * kSectorBytes;
            if (auto it = written_.find(first + i); it != written_.end()) {
                std::copy(it->second.begin(), it->second.end(), out);
                continue;
            }
            std::fill_n(out, kSectorBytes, 0);
            if (at < input_.size())
                std::copy_n(input_.begin() + std::ptrdiff_t(at),
                            std::min<std::size_t>(kSectorBytes, input_.size() - at), out);
        }
        return IoStatus::Ok;
    }
    IoStatus write(std::uint64_t first, std::uint32_t count, std::span<const std::uint8_t> data) override {
        if (first + count > sectors_ || data.size() < std::size_t(count) * kSectorBytes) return IoStatus::OutOfRange;
        for (std::uint32_t i = 0; i < count; ++i)
            std::copy_n(data.begin() + std::ptrdiff_t(i) * kSectorBytes, kSectorBytes, written_[first + i].begin());
        return IoStatus::Ok;
    }

private:
    std::vector<std::uint8_t> input_;
    std::uint64_t sectors_;
    std::map<std::uint64_t, std::array<std::uint8_t, kSectorBytes>> written_;
};

void walk(Volume& v, const std::string& folder, int depth, std::size_t& budget) {
    auto list = v.list(folder);
    if (!list.ok()) return;
    for (const DirEntryInfo& e : *list) {
        if (budget == 0) return;
        --budget;
        if (e.longName == "." || e.longName == "..") continue;
        std::string path = folder + "\\" + e.longName;
        (void)v.stat(path);
        if (e.isDirectory()) {
            if (depth < 6) walk(v, path, depth + 1, budget);
            continue;
        }
        auto f = v.open(path, Disposition::OpenExisting, false);
        if (!f.ok()) continue;
        std::vector<std::uint8_t> buf(4096);
        for (int i = 0; i < 64; ++i) {
            auto n = (*f)->read(buf);
            if (!n.ok() || *n == 0) break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kSectorBytes || size > kMaxImage) return 0;
    InputDevice device(data, size, std::max((size + kSectorBytes - 1) / kSectorBytes, kMinDeviceSectors));
    Volume v(device);
    if (!v.mount().ok()) return 0;
    (void)v.info();
    (void)v.space();
    std::size_t budget = 2000;
    walk(v, "", 0, budget);
    if (v.writable()) {
        (void)v.makeDirectory("\\Fuzz Folder");
        if (auto f = v.open("\\Fuzz Folder\\A long file name.bin", Disposition::CreateAlways, true); f.ok()) {
            std::vector<std::uint8_t> bytes(3000, 0xA5);
            (void)(*f)->write(bytes);
            (void)(*f)->seek(100, SeekFrom::Begin);
            (void)(*f)->setEndOfFile();
        }
        (void)v.rename("\\Fuzz Folder", "\\Moved");
        (void)v.removeFile("\\Moved\\A long file name.bin");
        (void)v.removeDirectory("\\Moved");
        (void)v.setLabel("FUZZ");
        budget = 2000;
        walk(v, "", 0, budget);
    }
    return 0;
}
