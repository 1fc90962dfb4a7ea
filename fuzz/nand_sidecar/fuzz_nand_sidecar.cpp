// libFuzzer target: the flash sidecar reader (sim::Nand::load) on arbitrary text.
// The input is written as the sidecar of an image that does not exist, so every
// run goes through the whole sidecar check and ends at the image at the latest.
// A load must fail with a message naming a file, never crash or succeed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/nand.h"

namespace {

const std::string& imagePath() {
    static const std::string path = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("nand-sidecar-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return (dir / "flash.nand").string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& image = imagePath();
    {
        std::FILE* meta = std::fopen((image + ".meta").c_str(), "wb");
        if (!meta) std::abort();
        std::fwrite(data, 1, size, meta);
        std::fclose(meta);
    }
    std::string error;
    if (sim::Nand::load(image, &error)) std::abort();  // no image: loading cannot succeed
    if (error.find("flash.nand") == std::string::npos) std::abort();
    return 0;
}
