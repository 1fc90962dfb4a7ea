// JukeLink's records, each derived from the host's class: deleting one
// deletes what hangs below it (a device its storage, a storage its root
// folder, a folder its children).
#pragma once
#include "platform/jukehost/PortableDevice2.h"
#include "platform/win32/windows.h"

namespace jukelink {

class JukeFile : public CZidiZizIF::FileInfo {
public:
    ~JukeFile() override;
};

class JukeStorage : public CZidiZizIF::StorageInfo {
public:
    ~JukeStorage() override;
};

class JukeDevice : public CZidiZizIF2::DeviceInfo2 {
public:
    ~JukeDevice() override;
};

// A device with its one storage ("%c:") and that storage's root folder
// (path "%c:", depth 0), not yet listed; null when memory runs out.
JukeDevice* MakeDevice(char letter, BYTE unitNumber, BYTE targetId, bool windowsNt);

}  // namespace jukelink
