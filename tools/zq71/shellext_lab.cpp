/*
 * Hands the droxhook module to the machine's library loader.
 */
#include "tools/zq71/shellext_lab.h"

#include "platform/machine/machine.h"
#include "shellext/module.h"

namespace zq71 {

void offerShellExtension(machine::Machine& m) { ProvideDroxhookModule(m); }

}  // namespace zq71
