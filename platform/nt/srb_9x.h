// Windows 98 and Me: the SCSI port's own request packet, reached through the
// word after a request block's standard fields. Its DataOrSegments either
// equals the request's DataBuffer (one segment) or points at a list of
// segments that together hold the request's data. The NT family has no such
// packet.
#pragma once
#include "platform/nt/srb.h"

struct SCSI_9X_SEGMENT {
    ULONG BlockCount;  // blocks of the unit's block size
    PVOID Address;
};
struct SCSI_9X_REQUEST_PACKET {
    PVOID DataOrSegments;
};

// The port's packet of a request; NULL on the NT family.
inline SCSI_9X_REQUEST_PACKET* PortRequest9x(PSCSI_REQUEST_BLOCK srb) {
#if defined(_WIN64)
    (void)srb;  // Windows 98 and Me have no 64-bit port
    return nullptr;
#elif defined(_WIN32)
    // WDM 1.10 and later is the NT family (Windows 2000 on).
    if (IoIsWdmVersionAvailable(WDM_MAJORVERSION, 0x10)) return nullptr;
    return *reinterpret_cast<SCSI_9X_REQUEST_PACKET**>(srb + 1);
#else
    return srb->PortRequest9x;
#endif
}
