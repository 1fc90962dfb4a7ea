// The vocabulary of the FAT file system's interface: error codes, results, times,
// attributes and what a directory listing yields. Nothing here throws; every call
// answers with an FsStatus (or a Result carrying one).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/storage/sector_device.h"

namespace storage::fatfs {

enum class FsError : std::uint8_t {
    Ok,
    NotFound,         // the last component of the path does not exist
    PathNotFound,     // a folder on the way does not exist (or is a file)
    Exists,           // the name is taken
    AccessDenied,     // read-only file, a folder where a file is needed (or the reverse), the root
    NotEmpty,         // a folder to remove still holds entries
    DiskFull,         // no free cluster, or no free slot in the fixed-size root folder
    InvalidName,      // reserved characters, too long, empty
    IoError,          // the device failed; FsStatus::io says how
    Corrupt,          // the volume's structures are inconsistent; FsStatus::detail says where
    InUse,            // the entry is open and the change would pull it from under its users
    Dismounted,       // the file was opened before the volume was dismounted
    InvalidArgument,  // an offset or size the volume cannot hold
};

const char* toString(FsError error);

struct FsStatus {
    FsError error = FsError::Ok;
    IoStatus io = IoStatus::Ok;  // set when error == IoError
    std::string detail;          // what and where, for anything but Ok

    bool ok() const { return error == FsError::Ok; }
    explicit operator bool() const { return ok(); }
    static FsStatus fail(FsError e, std::string what) { return {e, IoStatus::Ok, std::move(what)}; }
};

// A value or the reason there is none.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(FsStatus status) : status_(std::move(status)) {}
    bool ok() const { return status_.ok(); }
    explicit operator bool() const { return ok(); }
    const FsStatus& status() const { return status_; }
    FsError error() const { return status_.error; }
    T& value() { return value_; }
    const T& value() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    T& operator*() { return value_; }
    const T& operator*() const { return value_; }

private:
    T value_{};
    FsStatus status_;
};

// A local time as the volume stores it (FAT keeps local time with 2-second
// resolution for modification times, 10 ms for creation times).
struct DateTime {
    std::uint16_t year = 1980;
    std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint16_t millisecond = 0;
    bool operator==(const DateTime&) const = default;
};

// The caller's clock (the emulated machine's local time). Without one, every
// time stamp is 1980-01-01 00:00:00.
using Clock = std::function<DateTime()>;

namespace attr {
constexpr std::uint8_t ReadOnly = 0x01;
constexpr std::uint8_t Hidden = 0x02;
constexpr std::uint8_t System = 0x04;
constexpr std::uint8_t VolumeLabel = 0x08;
constexpr std::uint8_t Directory = 0x10;
constexpr std::uint8_t Archive = 0x20;
constexpr std::uint8_t LongName = 0x0F;
// The bits a caller may change with setAttributes.
constexpr std::uint8_t Changeable = ReadOnly | Hidden | System | Archive;
}  // namespace attr

// Where a file's or folder's 8.3 entry lives: the first cluster of its parent
// folder (0 for the root) and the entry's index in that folder. It names an entry
// for as long as the entry is not moved or removed; open-file bookkeeping is keyed
// by it.
struct EntryKey {
    std::uint32_t parentCluster = 0;
    std::uint32_t index = 0;
    auto operator<=>(const EntryKey&) const = default;
};

struct DirEntryInfo {
    std::string longName;   // the long name, or the 8.3 name with its case flags applied
    std::string shortName;  // "NAME.EXT" as stored (upper case)
    std::uint8_t attributes = 0;
    std::uint32_t size = 0;
    DateTime created, modified, accessed;  // accessed has a date only
    std::uint32_t firstCluster = 0;
    EntryKey key;
    bool isDirectory() const { return (attributes & attr::Directory) != 0; }
};

struct SpaceInfo {
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t freeClusters = 0;
    std::uint32_t totalClusters = 0;
};

struct VolumeInfo {
    std::string label;         // empty when the volume has none
    std::uint32_t serial = 0;  // from the boot sector's extended fields, 0 without them
    int fatBits = 0;           // 12 or 16
    std::string fileSystem = "FAT";
    std::uint32_t maxComponentLength = 255;
};

enum class Disposition : std::uint8_t {
    CreateNew,         // fails with Exists when the file is there
    CreateAlways,      // creates, or empties the existing file
    OpenExisting,      // fails with NotFound when the file is not there
    OpenAlways,        // opens, or creates an empty file
    TruncateExisting,  // empties the existing file; NotFound when it is not there
};

enum class SeekFrom : std::uint8_t { Begin, Current, End };

}  // namespace storage::fatfs
