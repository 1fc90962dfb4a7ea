// Sample firmware files for test labs and benchmarks, deterministic from a seed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fwimage/versions.h"

namespace fw {

// S-record text: an S0 record whose address ends in `spaceDigit`, S1 records with
// pseudo-random data totalling `dataBytes` rounded up to whole words (3 bytes, 6 in
// space '3'), each record a whole number of words, and an S9 record of byte count
// 0x0B carrying `v`. Lines end in CRLF or LF, chosen by the seed. Load addresses
// count bytes from 0 and wrap after 64 KiB. `spaceDigit` must be an upper-case hex
// digit; anything else throws std::invalid_argument.
std::string MakeSampleSRecord(std::uint32_t seed, std::size_t dataBytes, VersionPairs v, char spaceDigit = '1');

// A raw resource file of max(bytes, 15) bytes: pseudo-random data ending with the
// "Version" trailer that carries `v`.
std::vector<std::uint8_t> MakeSampleRaw(std::uint32_t seed, std::size_t bytes, VersionPairs v);

}  // namespace fw
