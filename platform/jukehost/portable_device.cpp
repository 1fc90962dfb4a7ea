// The host's own implementations of the plug-in interface: records start
// empty, and every function a plug-in does not override reports that it is
// not supported.
#include "platform/jukehost/PortableDevice2.h"

// Value-initialising name and path zeroes both buffers, so a new record reads as empty text with
// size 0, depth 0 and no parent, child or sibling.
CZidiZizIF::FileInfo::FileInfo()
    : name{},
      path{},
      size(0),
      isFolder(false),
      canHoldFiles(false),
      depth(0),
      parent(nullptr),
      firstChild(nullptr),
      nextSibling(nullptr) {}
CZidiZizIF::FileInfo::~FileInfo() = default;

// A storage starts with zero sizes, no root folder and writable false; a plug-in sets each.
CZidiZizIF::StorageInfo::StorageInfo() : name{}, totalBytes(0), freeBytes(0), root(nullptr), writable(false) {}
CZidiZizIF::StorageInfo::~StorageInfo() = default;

CZidiZizIF::DeviceInfo::DeviceInfo() : name{}, driveLetter(0), storageCount(0), storage(nullptr), next(nullptr) {}
CZidiZizIF::DeviceInfo::~DeviceInfo() = default;

CZidiZizIF2::DeviceInfo2::DeviceInfo2() : formats{} {}
CZidiZizIF2::DeviceInfo2::~DeviceInfo2() = default;

CZidiZizIF::CZidiZizIF() = default;
CZidiZizIF::~CZidiZizIF() = default;

CZidiZizIF::Result CZidiZizIF::CreateFolder(FileInfo*, const char*) { return RESULT_NOT_SUPPORTED; }
CZidiZizIF::Result CZidiZizIF::DownloadFile(const FileInfo*, const char*, const char*) { return RESULT_NOT_SUPPORTED; }
CZidiZizIF::Result CZidiZizIF::DeleteItem(FileInfo*) { return RESULT_NOT_SUPPORTED; }
CZidiZizIF::Result CZidiZizIF::UploadFile(const FileInfo*, const char*) { return RESULT_NOT_SUPPORTED; }
CZidiZizIF::Result CZidiZizIF::FormatStorage(StorageInfo*) { return RESULT_NOT_SUPPORTED; }
// Unlike the actions above, taking a window handle succeeds while keeping nothing.
CZidiZizIF::Result CZidiZizIF::SetWindowHandle(void*) { return RESULT_SUCCESS; }
CZidiZizIF::Result CZidiZizIF::CancelTransfer() { return RESULT_NOTHING_TO_DO; }

// Each out-pointer is written only when non-null; success with count 0 and a null list means no
// device is attached.
CZidiZizIF::Result CZidiZizIF::GetDeviceInfo(int* count, DeviceInfo** list) {
    if (count) *count = 0;
    if (list) *list = nullptr;
    return RESULT_SUCCESS;
}

// Empties the outputs like GetDeviceInfo but answers RESULT_NOT_SUPPORTED, so a caller gets count
// 0 and a null list either way.
CZidiZizIF::Result CZidiZizIF::GetStorageInfo(DeviceInfo*, int* count, StorageInfo** list) {
    if (count) *count = 0;
    if (list) *list = nullptr;
    return RESULT_NOT_SUPPORTED;
}

CZidiZizIF::Result CZidiZizIF::GetTransferProgress(int* percent) {
    if (percent) *percent = 100;
    return RESULT_SUCCESS;
}

CZidiZizIF::Result CZidiZizIF::GetDownloadFileSize(const char*, int* size) {
    if (size) *size = 0;
    return RESULT_NOT_SUPPORTED;
}

// The out-name is set to null even though the call fails, so the caller's pointer never keeps what
// it held before.
CZidiZizIF::Result CZidiZizIF::MakeDeviceFileName(const char*, const char*, const char*, const char** name) {
    if (name) *name = nullptr;
    return RESULT_NOT_SUPPORTED;
}

// A string literal, valid for the whole run; the other text answer, GetDeviceName, gives an empty
// string, never null.
const char* CZidiZizIF::GetSupportedFormats() { return "mp3"; }
bool CZidiZizIF::DoesUpload() { return false; }
bool CZidiZizIF::ReservedTrue14() { return false; }
bool CZidiZizIF::DoesProgressDlgs() { return false; }
bool CZidiZizIF::DoesFormatWarningDlg() { return false; }

bool CZidiZizIF::BitrateLimited(int* kbps) {
    if (kbps) *kbps = 0;
    return false;
}

bool CZidiZizIF::RequiresCBR() { return false; }
// The only default true among the boolean answers here.
bool CZidiZizIF::ShowInInterface() { return true; }
bool CZidiZizIF::ReservedTrue20() { return false; }
const char* CZidiZizIF::GetDeviceName() { return ""; }
void CZidiZizIF::DownloadDialogStateChanged(bool) {}

CZidiZizIF2::CZidiZizIF2() = default;
CZidiZizIF2::~CZidiZizIF2() = default;

CZidiZizIF::Result CZidiZizIF2::GetDeviceInfo2(int* count, DeviceInfo2** list) {
    if (count) *count = 0;
    if (list) *list = nullptr;
    return RESULT_SUCCESS;
}

// Declines the button and nulls both outputs, so a caller that ignores the false still gets no
// handler to call.
bool CZidiZizIF2::CustomButton(const char** caption, ButtonHandler* handler) {
    if (caption) *caption = nullptr;
    if (handler) *handler = nullptr;
    return false;
}
