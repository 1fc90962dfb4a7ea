// One 64 MB file written and read through both links of the emulated PC with
// zero latency (the driver path: hvscsi under ScsiPort and the USB driver's
// kernel face; the mass-storage path: the USB disk and the player's own
// translation layer), and the same file copied into and out of a FAT16 image
// of the same size by mcopy as whole processes, in the same run. At the end
// it prints each link's speed as a ratio of mcopy's, and per 64 MB: lower
// transfers, flash page programs per data page, and context switches.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/miniport_drive.h"
#include "bench/prepared_player.h"
#include "platform/storage/stack.h"
#include "platform/storage/usbstor.h"
#include "platform/win32/windows.h"
#include "sim/mass_storage.h"
#include "sim/nand.h"

namespace {

constexpr unsigned kSizeIndex = 11;  // 128 MB
constexpr std::uint32_t kReservedKb = 2048;
constexpr std::uint32_t kBytes = 64u << 20;
constexpr std::uint32_t kChunk = 64 * 1024;
constexpr std::uint32_t kDataPages = kBytes / 512;

// Filled per case by measure or BM_Mcopy and printed by printRatios; an mcopy case leaves all
// three counts at -1, which prints as "-".
struct Figures {
    double seconds = 0;                                          // best pass
    double transfers = -1, programsPerPage = -1, switches = -1;  // per 64 MB, -1 when not known
};
// Keyed by case name, so a skipped case is simply absent and printRatios leaves its row out.
std::map<std::string, Figures> gFigures;

// Voluntary plus involuntary switches of the whole process so far; only the difference across one
// pass is used.
std::int64_t contextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// Writes or reads the 64 MB file once; the read checks every byte.
bool pass(char letter, bool write) {
    // Built once and shared by every pass. The same 64 KB chunk, byte i equal to i * 7 + 3, is
    // written 1024 times, so a read compares each chunk against this one buffer.
    static std::vector<std::uint8_t> pattern = [] {
        std::vector<std::uint8_t> p(kChunk);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::uint8_t(i * 7 + 3);
        return p;
    }();
    std::vector<std::uint8_t> buffer(kChunk);
    const std::string path = std::string(1, letter) + ":\\Big File.bin";
    HANDLE h = CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    // Stops at the first short or failed call; the handle is still closed below.
    for (std::uint32_t done = 0; ok && done < kBytes; done += kChunk) {
        DWORD n = 0;
        if (write)
            ok = WriteFile(h, pattern.data(), kChunk, &n, nullptr) && n == kChunk;
        else
            ok = ReadFile(h, buffer.data(), kChunk, &n, nullptr) && n == kChunk && buffer == pattern;
    }
    CloseHandle(h);
    return ok;
}

// Runs the passes of one case and keeps its best time and its counts.
template <typename Transfers>
void measure(benchmark::State& state, const std::string& name, char letter, bool write, sim::Player& player,
             Transfers transfers) {
    // A read case first writes the file outside the timed loop; SkipWithError returns void, so it
    // can be returned directly.
    if (!write && !pass(letter, true)) return state.SkipWithError("writing the file to read failed");
    Figures f;
    // Starts high so the first pass always becomes the best time.
    f.seconds = 1e9;
    for (auto _ : state) {
        // All counts are taken before the clock starts. A transfers() result of -1 means the link
        // cannot count them, and f.transfers then stays -1.
        const auto programs = player.nand().counters().programs;
        const auto lower = transfers();
        const auto switches = contextSwitches();
        const auto start = std::chrono::steady_clock::now();
        if (!pass(letter, write)) {
            state.SkipWithError("a transfer failed");
            return;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < f.seconds) f.seconds = s;
        // Counts are overwritten on each pass, so they describe the last pass, while seconds keeps
        // the fastest. Example: 262144 programs over 131072 data pages gives 2.00.
        f.programsPerPage = double(player.nand().counters().programs - programs) / kDataPages;
        f.switches = double(contextSwitches() - switches);
        if (lower >= 0) f.transfers = double(transfers() - lower);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
    state.counters["programs/page"] = f.programsPerPage;
    state.counters["switches"] = f.switches;
    if (f.transfers >= 0) state.counters["transfers"] = f.transfers;
    gFigures[name] = f;
}

void BM_DriverLink(benchmark::State& state, bool write) {
    std::shared_ptr<sim::Player> player;
    {
        machine::Machine preparation;
        player = benchsupport::preparedPlayer(preparation, kSizeIndex);
    }
    if (!player) return state.SkipWithError("the library's full update failed");
    auto drive = benchsupport::plugDriverDrive(player, kReservedKb);
    // A zero letter means the drive did not come up, and problem says why.
    if (!drive->letter) return state.SkipWithError(drive->problem.c_str());
    measure(state, write ? "driver write" : "driver read", drive->letter, write, *player,
            [&] { return std::int64_t(drive->lowerTransfers()); });
}

void BM_MassStorageLink(benchmark::State& state, bool write) {
    // Here the same machine prepares the player and hosts the USB disk.
    machine::Machine machine;
    auto player = benchsupport::preparedPlayer(machine, kSizeIndex);
    if (!player) return state.SkipWithError("the library's full update failed");
    auto msc = std::make_shared<sim::MassStorage>(player);
    if (!msc->powerOn()) return state.SkipWithError(msc->problem().c_str());
    storage::TargetAddress address;
    address.adapter = address.enumerator = "USBSTOR";
    address.usb = true;
    auto arrival = storage::StorageStack::of(machine).plug(std::make_shared<storage::UsbStor>(msc), address);
    if (!arrival.letter) return state.SkipWithError(("no drive: " + arrival.error).c_str());
    // The mass-storage link has no lower-transfer count, so it reports -1.
    measure(state, write ? "msc write" : "msc read", arrival.letter, write, *player, [] { return std::int64_t(-1); });
}

// mcopy into and out of a FAT16 image of the player's size, on tmpfs where there is one.
void BM_Mcopy(benchmark::State& state, bool into) {
    // A folder named by process id, on /dev/shm when it exists, so the image and files stay in
    // memory where tmpfs is there.
    const std::filesystem::path dir = std::filesystem::path(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
                                      ("bench_links." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string image = (dir / "fat16.img").string(), source = (dir / "big.bin").string(),
                      back = (dir / "back.bin").string();
    {
        std::vector<char> chunk(kChunk);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 7 + 3);
        std::ofstream out(source, std::ios::binary);
        for (std::uint32_t done = 0; done < kBytes; done += kChunk) out.write(chunk.data(), kChunk);
    }
    const auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    // 131072 blocks of 1 KB make a 128 MB FAT16 image, the player's size.
    const std::string fresh = "rm -f " + image + " && mkfs.fat -C -F 16 " + image + " 131072";
    const std::string in = "mcopy -o -i " + image + " " + source + " ::big.bin";
    const std::string out = "mcopy -o -n -i " + image + " ::big.bin " + back;
    // Copying out needs the file already in the image, so it is copied in once here.
    if (!run(fresh) || (!into && !run(in))) {
        std::filesystem::remove_all(dir);
        return state.SkipWithError("mkfs.fat or mcopy failed");
    }
    Figures f;
    f.seconds = 1e9;
    for (auto _ : state) {
        // Copying in starts each pass from a fresh empty image; the rebuild is outside the timed
        // part and outside start.
        if (into) {
            state.PauseTiming();
            run(fresh);
            state.ResumeTiming();
        }
        const auto start = std::chrono::steady_clock::now();
        if (!run(into ? in : out)) {
            state.SkipWithError("mcopy failed");
            break;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < f.seconds) f.seconds = s;
    }
    std::filesystem::remove_all(dir);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
    gFigures[into ? "mcopy in" : "mcopy out"] = f;
}

// Three fixed passes each, and best of three is kept; the mcopy cases are registered first.
BENCHMARK_CAPTURE(BM_Mcopy, into, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Mcopy, outOf, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_DriverLink, write64MB, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_DriverLink, read64MB, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_MassStorageLink, write64MB, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_MassStorageLink, read64MB, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Each link's time is divided into mcopy's for the same direction. Example: mcopy in 0.5 s and
// driver write 0.25 s print 2.00, and 67108864 / 1e6 / 0.25 gives 268 MB/s. An mcopy row, or a
// link with no mcopy figure, prints "-".
void printRatios() {
    std::printf("\n%-14s %10s %8s %10s %14s %10s\n", "64 MB", "MB/s", "x mcopy", "transfers", "programs/page",
                "switches");
    for (const char* name : {"driver write", "driver read", "msc write", "msc read", "mcopy in", "mcopy out"}) {
        auto it = gFigures.find(name);
        if (it == gFigures.end()) continue;
        const Figures& f = it->second;
        // Names containing "write" compare with mcopy in; all others compare with mcopy out.
        const std::string write = std::string(name).find("write") != std::string::npos ? "mcopy in" : "mcopy out";
        const auto anchor = gFigures.find(write);
        const double mbs = kBytes / 1e6 / f.seconds;
        std::printf("%-14s %10.0f", name, mbs);
        if (anchor != gFigures.end() && std::string(name).rfind("mcopy", 0) != 0)
            std::printf(" %8.2f", anchor->second.seconds / f.seconds);
        else
            std::printf(" %8s", "-");
        const auto figure = [](double v, const char* fmt) {
            if (v < 0)
                std::printf(" %10s", "-");
            else
                std::printf(fmt, v);
        };
        figure(f.transfers, " %10.0f");
        figure(f.programsPerPage, " %14.2f");
        figure(f.switches, " %10.0f");
        std::printf("\n");
    }
}

}  // namespace

// A main of its own in place of BENCHMARK_MAIN, so the ratio table is printed after all cases have
// run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
