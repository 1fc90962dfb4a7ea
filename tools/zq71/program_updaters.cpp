// The firmware updaters HvMp3Upgrade and HvUsbMscUpgrade as programs of the
// lab's PC, for `zq71 run`.
#include "updater/update_app.h"

namespace {
const bool kRegistered = updater::RegisterUpdaters();
}  // namespace
