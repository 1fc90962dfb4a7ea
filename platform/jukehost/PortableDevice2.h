// PortableDevice2: the second version of the jukebox host's plug-in
// interface. CZidiZizIF2 appends two functions to CZidiZizIF's table
// (slots 24 and 25, see PortableDevice.h) and describes devices with
// DeviceInfo2, which adds the formats the device plays.
//
// A plug-in library exports its factory functions by name; the host finds
// them with GetProcAddress and calls them through these types:
//   "CreateIF2"  CreateIF2Proc   a new device interface object, or null
//   "DestroyIF2" DestroyIF2Proc  destroys an object that CreateIF2 gave
#pragma once
#include "platform/jukehost/PortableDevice.h"

class CZidiZizIF2 : public CZidiZizIF {
public:
    class DeviceInfo2 : public CZidiZizIF::DeviceInfo {
    public:
        DeviceInfo2();
        ~DeviceInfo2() override;

        static constexpr std::size_t kFormatsChars = 32;
        char formats[kFormatsChars];  // comma-separated extensions, e.g. "mp3,wma"
    };

    // A host button's handler.
    typedef void (*ButtonHandler)(CZidiZizIF2* object);

    CZidiZizIF2();
    ~CZidiZizIF2() override;

    // The attached devices: `*count` of them in the list from `*list`.
    virtual Result GetDeviceInfo2(int* count, DeviceInfo2** list);  // 24
    // A button the plug-in adds to the host's window: its caption and handler.
    virtual bool CustomButton(const char** caption, ButtonHandler* handler);  // 25
};

typedef CZidiZizIF2* (*CreateIF2Proc)();
typedef void (*DestroyIF2Proc)(CZidiZizIF* object);
