// The ASPI module over the storage stack's SCSI targets (StorageStack::aspiAdapters).
#include "platform/aspi/wnaspi32.h"

#include <algorithm>
#include <cstring>

#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/win32/modules.h"

namespace {

using storage::StorageStack;

DWORD AspiGetSupportInfo() {
    const auto adapters = StorageStack::of(machine::Machine::current()).aspiAdapters();
    if (adapters.empty()) return DWORD(SS_NO_ADAPTERS) << 8;
    return DWORD(SS_COMP) << 8 | DWORD(std::min<std::size_t>(adapters.size(), 0xFF));
}

DWORD AspiSendCommand(LPSRB srbPointer) {
    if (!srbPointer) return SS_INVALID_SRB;
    auto* header = static_cast<BYTE*>(srbPointer);
    if (header[0] != SC_EXEC_SCSI_CMD) {
        header[1] = SS_INVALID_CMD;
        return SS_INVALID_CMD;
    }
    auto* srb = static_cast<SRB_ExecSCSICmd*>(srbPointer);
    const auto adapters = StorageStack::of(machine::Machine::current()).aspiAdapters();
    if (srb->SRB_HaId >= adapters.size()) return srb->SRB_Status = SS_INVALID_HA;
    if (srb->SRB_CDBLen == 0 || srb->SRB_CDBLen > sizeof srb->CDBByte || (srb->SRB_BufLen && !srb->SRB_BufPointer))
        return srb->SRB_Status = SS_INVALID_SRB;
    const auto& units = adapters[srb->SRB_HaId];
    auto unit = std::find_if(units.begin(), units.end(), [&](const StorageStack::AspiUnit& u) {
        return u.target == srb->SRB_Target && u.lun == srb->SRB_Lun;
    });
    if (unit == units.end()) return srb->SRB_Status = SS_NO_DEVICE;

    storage::ScsiRequest request;
    request.cdb = std::span<const std::uint8_t>(srb->CDBByte, srb->SRB_CDBLen);
    request.direction = srb->SRB_BufLen == 0                  ? storage::DataDirection::None
                        : (srb->SRB_Flags & SRB_DIR_OUT) != 0 ? storage::DataDirection::Out
                                                              : storage::DataDirection::In;
    request.data = std::span<std::uint8_t>(srb->SRB_BufPointer, srb->SRB_BufLen);
    srb->SRB_Status = SS_PENDING;
    // The command runs to its end here; the caller sees it as pending and
    // learns of the end through the event or the post routine, as it must.
    const storage::ScsiResult r = unit->execute(request);
    srb->SRB_HaStat = r.transport == storage::Transport::Ok        ? HASTAT_OK
                      : r.transport == storage::Transport::Timeout ? HASTAT_TIMEOUT
                                                                   : HASTAT_SEL_TO;
    srb->SRB_TargStat = r.scsiStatus;
    if (r.senseValid)
        std::memcpy(srb->SenseArea, r.sense.data(), std::min<std::size_t>(srb->SRB_SenseLen, sizeof srb->SenseArea));
    srb->SRB_Status = r.good() ? SS_COMP : SS_ERR;
    if ((srb->SRB_Flags & SRB_EVENT_NOTIFY) && srb->SRB_PostProc) {
        SetEvent(static_cast<HANDLE>(srb->SRB_PostProc));
    } else if ((srb->SRB_Flags & SRB_POSTING) && srb->SRB_PostProc) {
        reinterpret_cast<void (*)(SRB_ExecSCSICmd*)>(srb->SRB_PostProc)(srb);
    }
    return SS_PENDING;
}

}  // namespace

namespace aspi {

win32::ModuleExports moduleExports() {
    return {{"GetASPI32SupportInfo", reinterpret_cast<FARPROC>(&AspiGetSupportInfo)},
            {"SendASPI32Command", reinterpret_cast<FARPROC>(&AspiSendCommand)}};
}

}  // namespace aspi
