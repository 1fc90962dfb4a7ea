/*
 * Turns the current NT kernel's event log into JSON objects of kind "event", one per entry and in
 * the log's order, with the entry's time, source, SCSI address, error code, unique id and text.
 */
#include "platform/nt/kernel.h"
#include "tools/zq71/cmd_pc.h"

namespace zq71 {

std::vector<nlohmann::json> systemEventLog() {
    std::vector<nlohmann::json> out;
    // When no kernel is current the list comes back empty rather than failing.
    if (nt::Kernel* k = nt::Kernel::currentOrNull())
        for (const auto& e : k->eventLog())
            out.push_back({{"kind", "event"},
                           {"time_ms", e.time},
                           {"source", e.source},
                           {"adapter", e.adapter},
                           {"path", e.pathId},
                           {"target", e.targetId},
                           {"lun", e.lun},
                           {"error_code", e.errorCode},
                           {"unique_id", e.uniqueId},
                           {"text", e.text}});
    return out;
}

}  // namespace zq71
