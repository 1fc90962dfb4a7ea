// pechecksum: writes the PE checksum into Windows images after linking, as
// the system's loader wants it in boot-start drivers.
//
//   pechecksum FILE...          write each file's checksum into its header
//   pechecksum --check FILE...  only compare: exit status 1 on a mismatch
//
// A file is rewritten through a temporary file beside it and a rename, so a
// failed run leaves it as it was.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "tools/pechecksum/pe_checksum.h"

namespace {

bool load(const char* path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool store(const char* path, const std::vector<std::uint8_t>& bytes) {
    const std::string temporary = std::string(path) + ".pechecksum";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::filesystem::remove(temporary);
            return false;
        }
    }
    std::error_code error;
    std::filesystem::permissions(temporary, std::filesystem::status(path).permissions(), error);
    std::filesystem::rename(temporary, path, error);
    if (error) std::filesystem::remove(temporary);
    return !error;
}

int run(const char* path, bool checkOnly) {
    std::vector<std::uint8_t> bytes;
    if (!load(path, bytes)) {
        std::fprintf(stderr, "pechecksum: %s: cannot read: %s\n", path, std::strerror(errno));
        return 2;
    }
    const pechecksum::Field field = pechecksum::LocateChecksum(bytes);
    if (!field.error.empty()) {
        std::fprintf(stderr, "pechecksum: %s: not a PE image: %s\n", path, field.error.c_str());
        return 2;
    }
    const std::uint32_t sum = pechecksum::Compute(bytes, field.offset);
    const std::uint32_t stored = pechecksum::ReadStored(bytes, field.offset);
    if (checkOnly) {
        std::printf("%s: stored 0x%08x, computed 0x%08x\n", path, stored, sum);
        return stored == sum ? 0 : 1;
    }
    if (stored == sum) return 0;
    pechecksum::WriteStored(bytes, field.offset, sum);
    if (!store(path, bytes)) {
        std::fprintf(stderr, "pechecksum: %s: cannot write the checksum\n", path);
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool checkOnly = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    const int first = checkOnly ? 2 : 1;
    if (argc <= first) {
        std::fprintf(stderr, "usage: pechecksum [--check] FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        const int result = run(argv[i], checkOnly);
        if (result > status) status = result;
    }
    return status;
}
