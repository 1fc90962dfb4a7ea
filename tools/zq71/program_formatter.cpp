// The formatter HvUsbMscFormat as a program of the lab's PC, for `zq71 run`.
#include "formatter/format_app.h"

namespace {
const bool kRegistered = RegisterHvUsbMscFormat();
}  // namespace
