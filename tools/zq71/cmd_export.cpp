#include "tools/zq71/commands.h"

namespace zq71 {

int cmdExportVolume(const std::string&, const std::string&, bool, const Common&) { throw Failure("not available yet"); }

}  // namespace zq71
