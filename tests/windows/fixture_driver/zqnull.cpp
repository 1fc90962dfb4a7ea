// zqnull.sys: a kernel driver that does nothing. The Wine tests install it
// as the filter service of the installer helper and start, stop and remove
// it through the real service control manager; it only has to load, start
// and unload cleanly. Not a deliverable.
#include "platform/nt/ntddk.h"

namespace {

VOID NTAPI Unload(PDRIVER_OBJECT) {}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
    // Without an unload routine the system could not stop the service.
    driverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
