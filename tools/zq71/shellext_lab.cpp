#include "tools/zq71/shellext_lab.h"

#include <fstream>
#include <string>

#include "platform/machine/machine.h"
#include "platform/shell/com_names.h"
#include "shellext/droxhook.h"
#include "shellext/module.h"
#include "tools/zq71/lab.h"

namespace zq71 {

void registerShellExtension(machine::Registry& reg, const std::filesystem::path& installHost) {
    const std::string clsid = com::guidString(CLSID_DroxShellExt);
    const std::string classKey = "HKEY_CLASSES_ROOT\\CLSID\\" + clsid;
    reg.setString(classKey, "", "ZQ-71 drive menu");
    reg.setString(classKey + "\\InProcServer32", "", std::string(kInstallFolder) + "\\droxhook.dll");
    reg.setString(classKey + "\\InProcServer32", "ThreadingModel", "Apartment");
    reg.setString("HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\droxhook", "", clsid);
    reg.setString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", clsid,
                  "ZQ-71 drive menu");
    std::ofstream file(installHost / "droxhook.dll", std::ios::binary);
    file << "zq71-module " << kDroxhookModule << "\r\n";
    if (!file) throw Failure("cannot write '" + (installHost / "droxhook.dll").string() + "'");
}

void offerShellExtension(machine::Machine& m) { ProvideDroxhookModule(m); }

}  // namespace zq71
