// zq71 pc LAB menu DRIVE: the context menu Explorer builds for a drive on the
// lab's PC, with the items of the registered handlers.
#include <cctype>
#include <cstdio>

#include "platform/shell/drive_menu.h"
#include "tools/zq71/cmd_pc.h"
#include "tools/zq71/commands.h"

namespace zq71 {

int cmdPcMenu(const std::string& lab, const std::string& drive, const std::string& flagsText, const Common& c) {
    // The same drive test release uses: "E", "e" and "E:" pass.
    if (!((drive.size() == 1 || (drive.size() == 2 && drive[1] == ':')) &&
          std::isalpha(static_cast<unsigned char>(drive[0]))))
        throw Failure("menu: '" + drive + "' is not a drive such as E:");
    // Flags start as CMF_NORMAL, which parseFlags may replace. An unknown name fails before a
    // session opens.
    UINT flags = CMF_NORMAL;
    if (!shell::parseFlags(flagsText, &flags))
        throw Failure("menu: --flags '" + flagsText + "': use normal, explore, verbsonly or defaultonly");
    // Upper-cased here, so every later message and all output use the capital letter.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    PcSession pc(lab, c);
    const std::string root = std::string(1, letter) + ":\\";
    // Any existing drive type is accepted; only DRIVE_NO_ROOT_DIR, meaning no such root, fails.
    if (GetDriveTypeA(root.c_str()) == DRIVE_NO_ROOT_DIR)
        throw Failure("menu: " + std::string(1, letter) + ": is no drive of the lab's PC" +
                      (pc.plugged() ? "" : " (the player is not plugged in)"));
    // The inner block destroys the DriveMenu before CoUninitialize, so the menu never outlives
    // COM's initialisation.
    CoInitialize(nullptr);
    nlohmann::json items = nlohmann::json::array();
    {
        shell::DriveMenu menu(letter, flags);
        for (const auto& e : menu.entries()) {
            if (e.separator) {
                items.push_back({{"separator", true}});
                continue;
            }
            // An empty handler becomes null, and the text prints "Explorer" for it; a handler that
            // took the item over gets "(taken over)" after its name.
            nlohmann::json item{{"text", e.text}, {"id", e.id}, {"help", e.help}, {"taken_over", e.takenOver}};
            item["handler"] = e.handler.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.handler);
            items.push_back(item);
        }
    }
    CoUninitialize();
    const std::string name = std::string(1, letter) + ":";
    if (c.json) {
        printJson({{"drive", name}, {"flags", shell::flagsName(flags)}, {"items", items}});
        return 0;
    }
    std::printf("%s context menu (%s)\n", name.c_str(), shell::flagsName(flags));
    for (const auto& item : items) {
        // Only separator objects carry the "separator" key, so its presence tells them apart from
        // items.
        if (item.contains("separator")) {
            std::printf("  ----\n");
            continue;
        }
        std::string by = "Explorer";
        if (!item["handler"].is_null())
            by = item["handler"].get<std::string>() + (item["taken_over"].get<bool>() ? " (taken over)" : "");
        std::printf("  %-18s %6u  %-22s %s\n", item["text"].get<std::string>().c_str(), item["id"].get<unsigned>(),
                    by.c_str(), item["help"].get<std::string>().c_str());
    }
    return 0;
}

}  // namespace zq71
