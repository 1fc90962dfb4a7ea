// Explorer as a program of the lab's PC, for `zq71 run LAB explorer`.
#include "platform/shell/explorer.h"

namespace {
const bool kRegistered = shell::RegisterExplorer();
}  // namespace
