// zq71 pc LAB install | uninstall | setupaid EXPORT [ARGS...] | services:
// the suite's installation on the lab's PC, the installer helper's exports
// called one at a time, and the PC's services.
#pragma once
#include <string>

#include "tools/zq71/commands.h"

namespace CLI {
class App;
}

namespace zq71 {

// Adds the sub-commands to `pc`; each stores its exit status in `result`.
void addPcInstallCommands(CLI::App* pc, const std::string& labPath, Common& common, int& result);

int cmdPcInstall(const std::string& lab, bool uninstall, const Common& c);
int cmdPcSetupAid(const std::string& lab, const std::string& exportName, const std::vector<std::string>& args,
                  const Common& c);
int cmdPcServices(const std::string& lab, const Common& c);

}  // namespace zq71
