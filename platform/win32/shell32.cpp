// SHChangeNotify: the machine records every notification (the shell itself is
// not emulated); path items are kept as text.
#include "platform/machine/machine.h"
#include "platform/win32/shlobj.h"

void SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2) {
    machine::Machine::ShellChange change;
    change.eventId = wEventId;
    change.flags = uFlags;
    if ((uFlags & SHCNF_TYPE) == SHCNF_PATHA) {
        if (dwItem1) change.item1 = static_cast<const char*>(dwItem1);
        if (dwItem2) change.item2 = static_cast<const char*>(dwItem2);
    }
    machine::Machine::current().recordShellChange(std::move(change));
}
