// A stand-in for libFuzzer's own main, for compilers without -fsanitize=fuzzer:
// feeds a fuzz target its seed files and then generated inputs (the seeds
// mutated, and random bytes), always the same ones for the same arguments, so
// that the test suite runs every target and a target cannot rot unseen.
//
//   fuzz_x [-runs=N] [-max_len=N] [-seed=N] [FILE|FOLDER]...
//
// A crash or a sanitizer report ends the program as it would under libFuzzer;
// the input that caused it is written to "crash-input" in the working folder,
// so that it can be fed to the target again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

bool option(const char* arg, const char* name, unsigned long* value) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0) return false;
    char* end = nullptr;
    *value = std::strtoul(arg + n, &end, 10);
    if (!end || *end != 0) {
        std::fprintf(stderr, "bad option %s\n", arg);
        std::exit(2);
    }
    return true;
}

void addFile(const std::filesystem::path& p, std::vector<Bytes>* seeds) {
    std::ifstream in(p, std::ios::binary);
    seeds->emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input being run, for the report of a crash.
const Bytes* gCurrent = nullptr;

// Async-signal-safe: open, write, close.
void saveCurrent() {
    if (!gCurrent) return;
    const int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, gCurrent->data(), gCurrent->size());
    ::close(fd);
}

extern "C" void saveCurrentAndResignal(int sig) {
    saveCurrent();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void keepCrashingInputs() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers report and end the program themselves; they call this first.
    __sanitizer_set_death_callback(saveCurrent);
#else
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, saveCurrentAndResignal);
#endif
}

void run(const Bytes& input) {
    static const std::uint8_t kNothing = 0;  // an empty input still has an address, as under libFuzzer
    gCurrent = &input;
    LLVMFuzzerTestOneInput(input.empty() ? &kNothing : input.data(), input.size());
    gCurrent = nullptr;
}

Bytes mutate(Bytes b, std::mt19937_64& rng, std::size_t maxLen) {
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 5) {
            case 0:  // flip a bit
                if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // an interesting byte
                if (!b.empty()) {
                    static const std::uint8_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, ' ', '\n', ';', '"'};
                    b[rng() % b.size()] = kInteresting[rng() % sizeof kInteresting];
                }
                break;
            case 2:  // insert random bytes
                if (b.size() < maxLen) {
                    const std::size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
                    const std::size_t n = std::min<std::size_t>(1 + rng() % 16, maxLen - b.size());
                    Bytes ins(n);
                    for (auto& x : ins) x = static_cast<std::uint8_t>(rng());
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
                }
                break;
            case 3:  // cut
                if (!b.empty()) b.resize(rng() % b.size());
                break;
            default:  // copy a piece over another
                if (b.size() > 1) {
                    const std::size_t from = rng() % b.size(), to = rng() % b.size();
                    const std::size_t n = std::min<std::size_t>({1 + rng() % 32, b.size() - from, b.size() - to});
                    std::memmove(&b[to], &b[from], n);
                }
                break;
        }
    }
    if (b.size() > maxLen) b.resize(maxLen);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long runs = 2000, maxLen = 4096, seed = 1;
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (option(a, "-runs=", &runs) || option(a, "-max_len=", &maxLen) || option(a, "-seed=", &seed)) continue;
        if (a[0] == '-') continue;  // libFuzzer options this driver does not know
        const std::filesystem::path p(a);
        if (std::filesystem::is_directory(p)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) addFile(f, &seeds);
        } else if (std::filesystem::is_regular_file(p)) {
            addFile(p, &seeds);
        } else {
            std::fprintf(stderr, "no seed file or folder %s\n", a);
            return 2;
        }
    }
    keepCrashingInputs();
    std::mt19937_64 rng(seed);
    run({});
    for (const auto& s : seeds) run(s);
    for (unsigned long k = 0; k < runs; ++k) {
        if (!seeds.empty() && rng() % 4 != 0) {
            run(mutate(seeds[rng() % seeds.size()], rng, maxLen));
        } else {
            Bytes b(rng() % (maxLen + 1));
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            run(b);
        }
    }
    std::printf("ran %zu seeds and %lu generated inputs\n", seeds.size() + 1, runs);
    return 0;
}
