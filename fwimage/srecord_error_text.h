// The words for an S-record refusal (srecord_error.h), as the programs show them.
// Not part of the kernel driver's build: it formats into a std::string.
#pragma once
#include <string>

#include "fwimage/srecord_error.h"

namespace fw {

// The text of `e` without its line and column, which callers place themselves:
// for example "S1 record: checksum 0xE7 does not match 0xE6 computed from the record".
std::string SrecErrorText(const SrecError& e);

}  // namespace fw
