// The ASPI module over the storage stack's SCSI targets (StorageStack::aspiAdapters).
#include "platform/aspi/wnaspi32.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/aspi/aspi_control.h"
#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/win32/modules.h"

namespace {

using storage::StorageStack;

// A request the layer has run but not yet handed back: what the target
// answered, kept in the layer's own memory until the request completes.
struct HeldRequest {
    SRB_ExecSCSICmd* srb = nullptr;
    std::vector<std::uint8_t> data;
    BYTE status = SS_PENDING, haStat = HASTAT_OK, targStat = 0;
    std::vector<std::uint8_t> sense;
};

// The layer's state on one machine. Guarded by the machine's kernel lock.
struct Layer {
    explicit Layer(machine::Machine&) {}
    machine::Millis holdMs = 0;
    std::uint64_t nextToken = 0;
    std::map<std::uint64_t, HeldRequest> held;
};

Layer& layerOf(machine::Machine& m) { return m.part<Layer>(); }

// Hands a request back: its status, what it moved, its sense bytes, and its
// event. Under the kernel lock.
void handBack(machine::Machine& m, HeldRequest& r, BYTE status) {
    SRB_ExecSCSICmd* srb = r.srb;
    if (status != SS_ABORTED) {
        if (!r.data.empty()) std::memcpy(srb->SRB_BufPointer, r.data.data(), r.data.size());
        srb->SRB_HaStat = r.haStat;
        srb->SRB_TargStat = r.targStat;
        if (!r.sense.empty())
            std::memcpy(srb->SenseArea, r.sense.data(), std::min(r.sense.size(), sizeof srb->SenseArea));
    }
    srb->SRB_Status = status;
    if ((srb->SRB_Flags & SRB_EVENT_NOTIFY) && srb->SRB_PostProc) {
        if (auto ev = std::dynamic_pointer_cast<machine::EventObject>(m.object(srb->SRB_PostProc))) {
            ev->state = true;
            m.clock().notifyAll();
        }
    }
}

DWORD AspiGetSupportInfo() {
    const auto adapters = StorageStack::of(machine::Machine::current()).aspiAdapters();
    if (adapters.empty()) return DWORD(SS_NO_ADAPTERS) << 8;
    return DWORD(SS_COMP) << 8 | DWORD(std::min<std::size_t>(adapters.size(), 0xFF));
}

DWORD AspiAbort(SRB_Abort* abort) {
    machine::Machine& m = machine::Machine::current();
    Layer& layer = layerOf(m);
    std::unique_lock lk(m.clock().kernelLock());
    for (auto it = layer.held.begin(); it != layer.held.end(); ++it) {
        if (it->second.srb != abort->SRB_ToAbort) continue;
        handBack(m, it->second, SS_ABORTED);
        layer.held.erase(it);
        return abort->SRB_Status = SS_COMP;
    }
    return abort->SRB_Status = SS_ABORT_FAIL;  // not held: it has completed already
}

DWORD AspiSendCommand(LPSRB srbPointer) {
    if (!srbPointer) return SS_INVALID_SRB;
    auto* header = static_cast<BYTE*>(srbPointer);
    if (header[0] == SC_ABORT_SRB) return AspiAbort(static_cast<SRB_Abort*>(srbPointer));
    if (header[0] != SC_EXEC_SCSI_CMD) {
        header[1] = SS_INVALID_CMD;
        return SS_INVALID_CMD;
    }
    auto* srb = static_cast<SRB_ExecSCSICmd*>(srbPointer);
    machine::Machine& m = machine::Machine::current();
    const auto adapters = StorageStack::of(m).aspiAdapters();
    if (srb->SRB_HaId >= adapters.size()) return srb->SRB_Status = SS_INVALID_HA;
    if (srb->SRB_CDBLen == 0 || srb->SRB_CDBLen > sizeof srb->CDBByte || (srb->SRB_BufLen && !srb->SRB_BufPointer))
        return srb->SRB_Status = SS_INVALID_SRB;
    const auto& units = adapters[srb->SRB_HaId];
    auto unit = std::find_if(units.begin(), units.end(), [&](const StorageStack::AspiUnit& u) {
        return u.target == srb->SRB_Target && u.lun == srb->SRB_Lun;
    });
    if (unit == units.end()) return srb->SRB_Status = SS_NO_DEVICE;

    // The command runs to its end here, on the layer's own copy of the data;
    // the caller sees it as pending and learns of the end through the event
    // or the post routine, as it must.
    HeldRequest r;
    r.srb = srb;
    if (srb->SRB_BufLen) r.data.assign(srb->SRB_BufPointer, srb->SRB_BufPointer + srb->SRB_BufLen);
    storage::ScsiRequest request;
    request.cdb = std::span<const std::uint8_t>(srb->CDBByte, srb->SRB_CDBLen);
    request.direction = srb->SRB_BufLen == 0                  ? storage::DataDirection::None
                        : (srb->SRB_Flags & SRB_DIR_OUT) != 0 ? storage::DataDirection::Out
                                                              : storage::DataDirection::In;
    request.data = std::span<std::uint8_t>(r.data.data(), r.data.size());
    srb->SRB_Status = SS_PENDING;
    const storage::ScsiResult result = unit->execute(request);
    r.haStat = result.transport == storage::Transport::Ok        ? HASTAT_OK
               : result.transport == storage::Transport::Timeout ? HASTAT_TIMEOUT
                                                                 : HASTAT_SEL_TO;
    r.targStat = result.scsiStatus;
    if (result.senseValid) r.sense.assign(result.sense.begin(), result.sense.end());
    r.sense.resize(std::min<std::size_t>(r.sense.size(), srb->SRB_SenseLen));
    r.status = result.good() ? SS_COMP : SS_ERR;

    const bool posting = !(srb->SRB_Flags & SRB_EVENT_NOTIFY) && (srb->SRB_Flags & SRB_POSTING) && srb->SRB_PostProc;
    Layer& layer = layerOf(m);
    {
        std::unique_lock lk(m.clock().kernelLock());
        if (layer.holdMs > 0 && !posting) {
            // The layer keeps the request until its time has come (or it is aborted).
            const std::uint64_t token = ++layer.nextToken;
            layer.held.emplace(token, std::move(r));
            m.clock().scheduleLocked(m.clock().nowLocked(lk) + layer.holdMs, [&m, &layer, token] {
                auto it = layer.held.find(token);
                if (it == layer.held.end()) return;  // aborted
                handBack(m, it->second, it->second.status);
                layer.held.erase(it);
            });
            return SS_PENDING;
        }
        handBack(m, r, r.status);
    }
    if (posting) reinterpret_cast<void (*)(SRB_ExecSCSICmd*)>(srb->SRB_PostProc)(srb);
    return SS_PENDING;
}

}  // namespace

namespace aspi {

win32::ModuleExports moduleExports() {
    return {{"GetASPI32SupportInfo", reinterpret_cast<FARPROC>(&AspiGetSupportInfo)},
            {"SendASPI32Command", reinterpret_cast<FARPROC>(&AspiSendCommand)}};
}

void holdRequests(machine::Machine& m, machine::Millis ms) {
    Layer& layer = layerOf(m);
    std::unique_lock lk(m.clock().kernelLock());
    layer.holdMs = ms;
}

std::size_t heldRequests(machine::Machine& m) {
    Layer& layer = layerOf(m);
    std::unique_lock lk(m.clock().kernelLock());
    return layer.held.size();
}

}  // namespace aspi
