// PortableDevice: the jukebox host's interface to a portable-device plug-in.
// A plug-in derives its device interface object from CZidiZizIF (or from
// CZidiZizIF2, PortableDevice2.h) and hands the host the records below, each
// derived from the nested class; the host drives the plug-in only through the
// virtual functions of the object.
//
// The virtual function table, in declaration order (GetDeviceInfo2 and
// CustomButton follow in CZidiZizIF2):
//    0 CreateFolder          9 GetTransferProgress    18 RequiresCBR
//    1 DownloadFile         10 GetDownloadFileSize    19 ShowInInterface
//    2 DeleteItem           11 MakeDeviceFileName     20 ReservedTrue20
//    3 UploadFile           12 GetSupportedFormats    21 GetDeviceName
//    4 FormatStorage        13 DoesUpload             22 the destructor
//    5 SetWindowHandle      14 ReservedTrue14         23 DownloadDialogStateChanged
//    6 CancelTransfer       15 DoesProgressDlgs       24 GetDeviceInfo2
//    7 GetDeviceInfo        16 DoesFormatWarningDlg   25 CustomButton
//    8 GetStorageInfo       17 BitrateLimited
// Slot 22 is one entry in the table of a compiler that gives a virtual
// destructor one entry; under the Itanium C++ ABI (GCC, Clang, also for
// Windows targets) a virtual destructor takes two entries (complete and
// deleting), so every later function sits one entry further along.
//
// Every function has the host's own implementation, which does nothing
// useful (RESULT_NOT_SUPPORTED, false, null); a plug-in overrides what it
// supports.
//
// Records: the host allocates none of them. The plug-in creates and deletes
// them; each stays valid until the plug-in's next enumeration or listing of
// the same level, or its destruction. Text fields are fixed, NUL-terminated
// buffers; a plug-in refuses text that does not fit rather than cutting it.
#pragma once
#include <cstddef>
#include <cstdint>

class CZidiZizIF {
public:
    // What the functions answer.
    enum Result {
        RESULT_SUCCESS = 0,
        RESULT_NOTHING_TO_DO = 1,  // e.g. a cancel while no transfer runs
        RESULT_NOT_SUPPORTED = 2,  // the host's own implementations
        RESULT_FILE_SYSTEM = 3,    // a file system call failed
        RESULT_SOURCE = 4,         // the source file cannot be read or is empty
        RESULT_BUSY = 5,           // a transfer is already running
        RESULT_DESTINATION = 6,    // the destination cannot be created, the install folder is unknown, no memory
    };

    static constexpr std::size_t kNameChars = 260;  // name buffers, with the NUL
    static constexpr std::size_t kPathChars = 260;  // full-path buffers, with the NUL

    class StorageInfo;

    // A file or folder on a storage. The root folder of a storage has depth 0
    // and no parent; children are a singly linked list through nextSibling.
    class FileInfo {
    public:
        FileInfo();
        virtual ~FileInfo();
        FileInfo(const FileInfo&) = delete;
        FileInfo& operator=(const FileInfo&) = delete;

        char name[kNameChars];  // as shown to the user
        char path[kPathChars];  // full path on the PC, e.g. "E:\\music\\a.mp3"
        std::uint32_t size;     // bytes (the low 32 bits)
        bool isFolder;
        bool canHoldFiles;  // a folder that may receive files and folders
        int depth;
        FileInfo* parent;
        FileInfo* firstChild;
        FileInfo* nextSibling;
    };

    // One storage (medium) of a device.
    class StorageInfo {
    public:
        StorageInfo();
        virtual ~StorageInfo();
        StorageInfo(const StorageInfo&) = delete;
        StorageInfo& operator=(const StorageInfo&) = delete;

        static constexpr std::size_t kStorageNameChars = 8;
        char name[kStorageNameChars];  // e.g. "E:"
        std::uint64_t totalBytes;
        std::uint64_t freeBytes;
        FileInfo* root;
        bool writable;  // the host may send files to it
    };

    // One attached device; devices are a singly linked list through next.
    class DeviceInfo {
    public:
        DeviceInfo();
        virtual ~DeviceInfo();
        DeviceInfo(const DeviceInfo&) = delete;
        DeviceInfo& operator=(const DeviceInfo&) = delete;

        static constexpr std::size_t kDeviceNameChars = 64;
        char name[kDeviceNameChars];
        char driveLetter;      // 0 when the device is no drive
        int storageCount;      // entries behind `storage`
        StorageInfo* storage;  // its first storage
        DeviceInfo* next;
    };

    CZidiZizIF();
    CZidiZizIF(const CZidiZizIF&) = delete;
    CZidiZizIF& operator=(const CZidiZizIF&) = delete;

    virtual Result CreateFolder(FileInfo* folder, const char* name);                                    // 0
    virtual Result DownloadFile(const FileInfo* folder, const char* source, const char* name);          // 1
    virtual Result DeleteItem(FileInfo* item);                                                          // 2
    virtual Result UploadFile(const FileInfo* item, const char* destination);                           // 3
    virtual Result FormatStorage(StorageInfo* storage);                                                 // 4
    virtual Result SetWindowHandle(void* window);                                                       // 5
    virtual Result CancelTransfer();                                                                    // 6
    virtual Result GetDeviceInfo(int* count, DeviceInfo** list);                                        // 7
    virtual Result GetStorageInfo(DeviceInfo* device, int* count, StorageInfo** list);                  // 8
    virtual Result GetTransferProgress(int* percent);                                                   // 9
    virtual Result GetDownloadFileSize(const char* source, int* size);                                  // 10
    virtual Result MakeDeviceFileName(const char* a, const char* b, const char* c, const char** name);  // 11
    virtual const char* GetSupportedFormats();                                                          // 12
    virtual bool DoesUpload();                                                                          // 13
    virtual bool ReservedTrue14();                                                                      // 14
    virtual bool DoesProgressDlgs();                                                                    // 15
    virtual bool DoesFormatWarningDlg();                                                                // 16
    virtual bool BitrateLimited(int* kbps);                                                             // 17
    virtual bool RequiresCBR();                                                                         // 18
    virtual bool ShowInInterface();                                                                     // 19
    virtual bool ReservedTrue20();                                                                      // 20
    virtual const char* GetDeviceName();                                                                // 21
    virtual ~CZidiZizIF();                                                                              // 22
    virtual void DownloadDialogStateChanged(bool open);                                                 // 23
};
