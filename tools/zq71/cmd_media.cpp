// Medium operations on the lab's player: filled in as the library grows.
#include "tools/zq71/commands.h"

namespace zq71 {

int cmdDeviceMedia(const std::string&, MediaOp, const Common&) { throw Failure("not available yet"); }
int cmdExportVolume(const std::string&, const std::string&, bool, const Common&) { throw Failure("not available yet"); }

}  // namespace zq71
