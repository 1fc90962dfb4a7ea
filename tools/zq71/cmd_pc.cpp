// zq71 pc LAB ...: the lab's PC with the player plugged in as a USB
// mass-storage disk, driven through the PC's own Win32 calls.
//
// Each command starts the PC with the registry it kept, plugs the player in
// when it was left plugged, does its work, and shuts the PC down: the disk
// leaves the storage stack, so the registry keeps what Windows keeps across a
// restart (the device's Enum instance, its mounted-device entry) and drops what
// marks it present. The flash is written back when the player changed it.
// GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string's
// operator+ when a literal is prepended to a string (a known compiler fault);
// the messages below are plain concatenation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "tools/zq71/cmd_pc.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/storage/stack.h"
#include "platform/storage/usbstor.h"
#include "platform/win32/files.h"
#include "platform/win32/shlobj.h"
#include "platform/win32/windows.h"
#include "sim/mass_storage.h"
#include "tools/zq71/confirm.h"
#include "tools/zq71/pc_driver.h"

namespace zq71 {

namespace {

// Buffer size for one read-and-write step of copyToPc and getFile.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Copies at least this long show a progress bar on a terminal.
constexpr std::uint64_t kProgressBytes = 1u << 20;

// Turns the Win32 codes a disk command commonly meets into words. Any other code gives plain
// "error", and winFailure appends the number in either case.
std::string errorText(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND: return "the file does not exist";
        case ERROR_PATH_NOT_FOUND: return "the folder or drive does not exist";
        case ERROR_ACCESS_DENIED: return "access is denied (read-only, a folder, or the volume is locked)";
        case ERROR_NOT_READY: return "the drive is not ready";
        case ERROR_WRITE_PROTECT: return "the medium is write-protected";
        case ERROR_SHARING_VIOLATION: return "the file is in use";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return "the name is taken";
        case ERROR_DISK_FULL: return "the disk is full";
        case ERROR_DIR_NOT_EMPTY: return "the folder is not empty";
        case ERROR_INVALID_NAME: return "the name is not valid on the volume";
        case ERROR_FILENAME_EXCED_RANGE: return "the path is too long";
        case ERROR_DIRECTORY: return "not a folder";
        case ERROR_DEVICE_NOT_CONNECTED: return "the player is not connected";
        case ERROR_UNRECOGNIZED_VOLUME: return "the volume holds no file system the PC knows";
        case ERROR_FILE_CORRUPT: return "the volume's structures are damaged (run a disk check)";
        case ERROR_IO_DEVICE: return "the device failed";
        default: return "error";
    }
}

// Reads GetLastError first, so it must be called straight after the failing call, before any other
// Win32 call changes the code. For a missing file it gives "cannot open 'E:\a.mp3': the file does
// not exist (error 2)".
Failure winFailure(const std::string& what, const std::string& path) {
    const DWORD e = GetLastError();
    return Failure(what + " '" + path + "': " + errorText(e) + " (error " + std::to_string(e) + ")");
}

// "E:" or "E:\" as the root path "E:\".
std::string rootOf(const std::string& drive) {
    // Accepts two or three characters: a letter, a colon and an optional slash or backslash. "e:"
    // and "E:/" both give "E:\"; "E" and "E:x" throw.
    if (drive.size() < 2 || drive.size() > 3 || !std::isalpha(static_cast<unsigned char>(drive[0])) ||
        drive[1] != ':' || (drive.size() == 3 && drive[2] != '\\' && drive[2] != '/'))
        throw Failure("'" + drive + "' is not a drive (write it as E:)");
    return std::string(1, char(std::toupper(static_cast<unsigned char>(drive[0])))) + ":\\";
}

// Names Windows opens as devices in every folder, with or without an extension
// ("NUL.txt" is NUL too): a file of that name could never be reached.
bool isDeviceName(std::string_view name) {
    // Only the part before the first dot counts, with trailing spaces cut and letters upper-cased.
    // "nul.txt" gives "NUL" and "con .mp3" gives "CON", both device names. "COM10" has five
    // letters and "COM0" has a digit outside 1 to 9, so neither matches.
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "AUX", "NUL", "PRN"})
        if (base == device) return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

// The path as Windows resolves it: separators as '\\', "." dropped, ".." taking the
// folder before it (never above the root), trailing dots and spaces cut from each
// name; a device name anywhere is refused.
std::string checkPcPath(const std::string& path) {
    // The walk below starts at index 2, skipping the drive letter and colon; the drive letter is
    // upper-cased when the result is built.
    if (!win32::isVolumePath(path))
        throw Failure("'" + path + "' is not a path on a drive of the player (write it as 'E:\\folder\\name')");
    std::vector<std::string> parts;
    std::string part;
    // Closes one name at each separator and at the end. Trailing dots and spaces stop at "." or
    // "..", so a name of three dots is cut to ".." and climbs one folder. Empty names from doubled
    // separators and "." are dropped, and ".." at the root has no effect. Example:
    // "e:\music\.\..\song.mp3." gives "E:\song.mp3".
    const auto flush = [&] {
        while (!part.empty() && (part.back() == '.' || part.back() == ' ') && part != "." && part != "..")
            part.pop_back();
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            if (isDeviceName(part))
                throw Failure("'" + path + "': '" + part +
                              "' is a device name on Windows (CON, AUX, NUL, PRN, COM1-COM9, LPT1-LPT9, with or "
                              "without an extension); the PC would open the device, not a file");
            parts.push_back(part);
        }
        part.clear();
    };
    for (std::size_t i = 2; i < path.size(); ++i) {
        if (path[i] == '\\' || path[i] == '/')
            flush();
        else
            part += path[i];
    }
    flush();
    std::string p = std::string(1, char(std::toupper(static_cast<unsigned char>(path[0])))) + ":\\";
    for (std::size_t i = 0; i < parts.size(); ++i) p += (i ? "\\" : "") + parts[i];
    return p;
}

// Relies on checkPcPath's form, where only a drive root such as "E:\" is three characters long.
bool isDriveRoot(const std::string& pcPath) { return pcPath.size() == 3; }

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Avoids a doubled separator when the folder is a root: "E:\" with "a" gives "E:\a".
std::string joinPc(const std::string& folder, const std::string& name) {
    return folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

std::string baseName(const std::string& pcPath) {
    const std::size_t cut = pcPath.find_last_of('\\');
    return cut == std::string::npos ? pcPath : pcPath.substr(cut + 1);
}

// A last separator at index 2 or before means the parent is the drive root, returned with its
// backslash: "E:\a.mp3" gives "E:\". "E:\m\a.mp3" gives "E:\m".
std::string folderOf(const std::string& pcPath) {
    const std::size_t cut = pcPath.find_last_of('\\');
    return cut <= 2 ? pcPath.substr(0, 3) : pcPath.substr(0, cut);
}

// Closes the handle at scope exit. Code that closes the handle itself sets h back to
// INVALID_HANDLE_VALUE so that it is not closed twice.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Same as Handle for search handles, which FindClose must release instead of CloseHandle.
struct FindHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~FindHandle() {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
};

// Every entry of a folder except "." and "..".
std::vector<WIN32_FIND_DATAA> listFolder(const std::string& folder) {
    // A folder with no match, reported as ERROR_FILE_NOT_FOUND, gives an empty list rather than an
    // error.
    std::vector<WIN32_FIND_DATAA> out;
    WIN32_FIND_DATAA d{};
    FindHandle f{FindFirstFileA(joinPc(folder, "*").c_str(), &d)};
    if (f.h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;
        throw winFailure("cannot list", folder);
    }
    do {
        if (std::strcmp(d.cFileName, ".") != 0 && std::strcmp(d.cFileName, "..") != 0) out.push_back(d);
    } while (FindNextFileA(f.h, &d));
    // FindNextFileA leaves the loop only on failure, so the code must be ERROR_NO_MORE_FILES for a
    // listing that actually ended.
    if (GetLastError() != ERROR_NO_MORE_FILES) throw winFailure("cannot list", folder);
    return out;
}

// A bar on standard error for long copies when it is a terminal.
class CopyProgress {
public:
    // The bar shows only for copies of at least 1 MiB and only when standard error is a terminal.
    // done_ is counted either way, because commands print it in their summary.
    explicit CopyProgress(std::uint64_t total) : total_(total), show_(total >= kProgressBytes && ::isatty(2)) {}
    ~CopyProgress() {
        // shown_ stays -1 until the first redraw, so nothing was drawn and no newline is owed.
        if (show_ && shown_ >= 0) std::fputc('\n', stderr);
    }
    void add(std::uint64_t bytes) {
        done_ += bytes;
        if (!show_ || total_ == 0) return;
        // Redraws only when the whole percent changes; each bar is 30 characters wide. At 50
        // percent, 15 '#' and 15 '.' are printed. The total_ check above keeps an empty copy from
        // dividing by zero.
        const int percent = int(done_ * 100 / total_);
        if (percent == shown_) return;
        shown_ = percent;
        const int filled = percent * 30 / 100;
        std::fprintf(stderr, "\rcopying [%s%s] %3d%%", std::string(filled, '#').c_str(),
                     std::string(30 - filled, '.').c_str(), percent);
        std::fflush(stderr);
    }
    std::uint64_t done() const { return done_; }

private:
    std::uint64_t total_, done_ = 0;
    bool show_;
    int shown_ = -1;
};

}  // namespace

// Starts the PC from the state saved in the lab. A plugged player is brought back with a
// non-strict arrival, so a failure is kept in arrivalProblem_ instead of thrown. The failure is
// printed only for sessions that write, and a read-only session records it silently.
PcSession::PcSession(const std::string& lab, const Common& c, bool readOnly)
    : session_(labPath(lab), c.trace, c.clock),
      state_(readPcState(labPath(lab))),
      trace_(c.trace),
      readOnly_(readOnly) {
    // Start the PC: the storage stack is there from the start, and a player left
    // plugged in arrives again.
    storage::StorageStack::of(session_.machine()).setAspiInstalled(state_.aspi);
    if (state_.plugged) {
        arrivalProblem_ = arrive(false);
        if (!arrivalProblem_.empty() && !readOnly_)
            std::fprintf(stderr, "zq71: the player is plugged in, but %s\n", arrivalProblem_.c_str());
    }
}

std::string PcSession::probe() {
    // Returns at once when the player already came up on either path. Otherwise it does the same
    // boot-ROM step as plug() and returns the reason for a failed arrival without throwing or
    // saving the plugged state.
    if (usb_ || (driver_ && driver_->present())) return {};
    if (viaDriver() && session_.player().mode() == sim::PlayerMode::Normal) session_.player().powerOnIntoBootRom();
    return arrive(false);
}

std::string PcSession::labName() const { return hintLab(); }

// Checks the saved plugged flag, not whether the player actually arrived in this session.
void PcSession::requirePlugged() const {
    if (!state_.plugged) throw Failure("the player is not plugged in: zq71 pc " + labName() + " plug");
}

// A session the command already shut down is not shut down twice. Errors are printed because an
// exception leaving a destructor would end the program.
PcSession::~PcSession() {
    if (!shutDown_) {
        try {
            shutdown();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zq71: %s\n", e.what());
        }
    }
}

// Brings the player up on one of two paths. On the driver path a single DriverLink is created and
// reused, and it sets letter_ itself. On the other path the player must be in normal or
// mass-storage mode and power on as a mass-storage disk before the PC's storage stack gets it.
// With strict set, each failure throws with a hint; without it, the reason is returned and an
// empty string means the player arrived.
std::string PcSession::arrive(bool strict) {
    sim::Player& player = session_.player();
    if (viaDriver()) {
        // A player that last ran its mass-storage firmware starts over in its boot ROM.
        if (player.mode() == sim::PlayerMode::MassStorage) player.powerOnIntoBootRom();
        if (!driver_) driver_ = std::make_unique<DriverLink>(session_.machine(), session_.usbShared(), trace_);
        const std::string why = driver_->arrive(&letter_);
        if (!why.empty() && strict) throw Failure(why);
        return why;
    }
    if (player.mode() != sim::PlayerMode::Normal && player.mode() != sim::PlayerMode::MassStorage) {
        const std::string why =
            "the player is in " + std::string(sim::modeName(player.mode())) + " mode and does not come up as a disk";
        if (strict) throw Failure(why + " (set it to normal: zq71 player " + labName() + " set --mode normal)");
        return why;
    }
    auto device = std::make_shared<sim::MassStorage>(session_.playerShared());
    if (!device->powerOn()) {
        const std::string why = "the player does not come up as a disk: " + device->problem();
        if (strict)
            throw Failure(why + "; write its firmware again: zq71 device " + labName() +
                          " full-update (erases the player)");
        return why;
    }
    // On the wall clock the disk takes the time its flash and USB work needs, as the player does on its own link.
    if (session_.machine().clock().mode() == machine::Clock::Mode::Real)
        device->setLatency(sim::kPlayerLatency, [](std::uint32_t ms) { Sleep(ms); });
    msc_ = device;
    usb_ = std::make_shared<storage::UsbStor>(device);
    auto arrival = storage::StorageStack::of(session_.machine()).plug(usb_, address());
    // On failure both links are reset, so later checks of usb_ see no player and a later plug
    // tries again from scratch.
    if (!arrival.disk) {
        usb_.reset();
        msc_.reset();
        const std::string why = "the PC found no disk on the player: " + arrival.error;
        if (strict) throw Failure(why);
        return why;
    }
    letter_ = arrival.letter;
    return {};
}

// A fixed address, so the later unplug names the same disk that plug attached.
storage::TargetAddress PcSession::address() {
    storage::TargetAddress a;
    a.adapter = "USBSTOR";
    a.enumerator = "USBSTOR";
    a.usb = true;
    return a;
}

// Returns without writing state when the player is already present. The strict arrival throws
// before state_.plugged is set, so a refused player is also not saved as plugged.
void PcSession::plug() {
    if (usb_ || (driver_ && driver_->present())) return;
    // A player that comes on the USB bus starts in its boot ROM: hvscsi
    // downloads its device code.
    if (viaDriver() && session_.player().mode() == sim::PlayerMode::Normal) session_.player().powerOnIntoBootRom();
    arrive(true);  // a player that is no disk is refused and stays unplugged
    state_.plugged = true;
    writePcState(session_.root(), state_);
}

// Acts out what a person does with the player. Unplugging turns the player off and marks it so
// shutdown() can switch it back on. "plug" starts a player left off or in recovery in normal mode.
// "plug-recovery" saves the player as plugged even though it comes up only on its recovery link.
// The battery actions set the config's power to 1 for low and 0 for ok, and throw when the player
// refuses the change.
void PcSession::hand(const std::string& action) {
    sim::Player& player = session_.player();
    const bool present = usb_ || (driver_ && driver_->present());
    if (action == "unplug") {
        // An unplug is refused only when the player is neither present nor saved as plugged, so a
        // saved flag left behind by a failed arrival can still be cleared.
        if (!present && !state_.plugged) throw Failure("the player is not plugged in");
        unplug();
        // Off the bus: nothing on the PC reaches it until it is plugged in again.
        player.setMode(sim::PlayerMode::Off);
        session_.relinkPlayer();
        unpluggedByHand_ = true;
        session_.playerSettingsChanged();
    } else if (action == "plug") {
        if (present) throw Failure("the player is already plugged in");
        if (player.mode() == sim::PlayerMode::Recovery || player.mode() == sim::PlayerMode::Off)
            player.setMode(sim::PlayerMode::Normal);  // plugged in without PLAY held
        session_.relinkPlayer();
        unpluggedByHand_ = false;
        session_.playerSettingsChanged();
        plug();
    } else if (action == "plug-recovery") {
        if (present) throw Failure("the player is already plugged in: unplug it first");
        // Plugged in with PLAY held: its boot ROM starts and waits for a load image.
        player.setMode(sim::PlayerMode::Recovery);
        session_.relinkPlayer();
        unpluggedByHand_ = false;
        session_.playerSettingsChanged();
        arrive(false);  // in recovery mode the player is no disk: only its recovery link comes up
        state_.plugged = true;
        writePcState(session_.root(), state_);
    } else if (action == "battery low" || action == "battery ok") {
        sim::PlayerConfig cfg = player.config();
        cfg.power = action == "battery low" ? 1 : 0;
        if (!player.setConfig(cfg)) throw Failure("the player refuses the battery state");
        session_.playerSettingsChanged();
    } else {
        throw Failure("no such thing to do with the player: '" + action + "'");
    }
}

// Pulls the cable and records that in the saved state, unlike pullCable(), which copyToPc also
// uses in the middle of a copy while the saved state still says plugged.
void PcSession::unplug() {
    pullCable();
    state_.plugged = false;
    writePcState(session_.root(), state_);
}

void PcSession::pullCable() {
    if (driver_ && driver_->present()) {
        driver_->leave();
        // The drive-removed notice is sent with the old letter before letter_ is cleared.
        SHChangeNotify(SHCNE_DRIVEREMOVED, SHCNF_PATHA, (std::string(1, letter_) + ":\\").c_str(), nullptr);
        letter_ = 0;
        return;
    }
    if (!usb_) return;
    // The disk's own link is cut before the storage stack drops the address, then both shared
    // pointers are released.
    usb_->unplug();
    storage::StorageStack::of(session_.machine()).unplug(address());
    SHChangeNotify(SHCNE_DRIVEREMOVED, SHCNF_PATHA, (std::string(1, letter_) + ":\\").c_str(), nullptr);
    usb_.reset();
    msc_.reset();
    letter_ = 0;
}

void PcSession::shutdown() {
    // Set first so that a throw below does not make the destructor run shutdown() again.
    shutDown_ = true;
    // A player unplugged by hand during a run stays on, on its own battery.
    if (unpluggedByHand_ && session_.player().mode() == sim::PlayerMode::Off)
        session_.player().setMode(sim::PlayerMode::Normal);
    // Windows shutting down lets go of its disks: the present-only registry
    // entries go, the instance and the drive letter it had stay.
    if (usb_) storage::StorageStack::of(session_.machine()).unplug(address());
    usb_.reset();
    msc_.reset();
    if (driver_) driver_->leave();  // the kernel stays until the session ends: its event log is read below
    // Read-only sessions stop here: no log entry, registry or flash image is written.
    if (readOnly_) return;
    appendLog();
    session_.saveRegistry();
    session_.savePlayer();
}

// Keeps one growing JSON array in the lab. The existing file is read up to 64 MiB. A file that
// does not parse as an array is replaced by a new array, and its old entries are lost. Nothing is
// written when this session added no event.
void PcSession::appendLog() {
    const fs::path file = session_.root() / "pc-log.json";
    nlohmann::json log = nlohmann::json::array();
    if (fs::exists(file)) {
        const auto bytes = readFile(file, 64u << 20);
        log = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (log.is_discarded() || !log.is_array()) log = nlohmann::json::array();
    }
    const std::size_t before = log.size();
    for (auto& e : systemEventLog()) log.push_back(std::move(e));
    for (const auto& s : session_.machine().shellChanges())
        log.push_back(
            {{"kind", "shell"}, {"event", s.eventId}, {"flags", s.flags}, {"item1", s.item1}, {"item2", s.item2}});
    if (log.size() == before) return;
    // Indents by one space and replaces invalid UTF-8 instead of throwing. The whole file is
    // written atomically.
    const std::string text = log.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    writeFileAtomic(file, text.data(), text.size());
}

// ---------------------------------------------------------------------------

namespace {

// Names the shell events the log shows; any other id prints as "other".
const char* shellEventName(std::int32_t e) {
    switch (e) {
        case SHCNE_CREATE: return "create";
        case SHCNE_DELETE: return "delete";
        case SHCNE_MKDIR: return "mkdir";
        case SHCNE_RMDIR: return "rmdir";
        case SHCNE_DRIVEADD: return "drive-add";
        case SHCNE_DRIVEREMOVED: return "drive-removed";
        case SHCNE_MEDIAINSERTED: return "media-inserted";
        case SHCNE_MEDIAREMOVED: return "media-removed";
        case SHCNE_UPDATEDIR: return "update-dir";
        case SHCNE_UPDATEITEM: return "update-item";
        case SHCNE_RENAMEITEM: return "rename";
        default: return "other";
    }
}

// A temporary name beside `dst`: "~zq1.tmp", "~zq2.tmp", ...; where such a path would
// be too long for Windows, "~1", "~2", ... no longer than the final name, so that
// it fits wherever the final name fits. It is created new: a file that already has
// one of these names is never touched.
HANDLE createTemporary(const std::string& dst, std::string* tmp) {
    // Windows path limit, used to choose between the long and the short temporary name.
    constexpr std::size_t kMaxPath = 260;  // MAX_PATH, the terminating zero included
    const std::string name = baseName(dst);
    constexpr unsigned kTries = 1000;
    for (unsigned k = 1; k <= kTries; ++k) {
        std::string candidate = "~zq" + std::to_string(k) + ".tmp";
        // When the long name would not fit, the short "~k" is allowed only while it is no longer
        // than the final name, or two characters. For a final name "x", "~1" through "~9" are
        // tried; "~10" breaks the loop, and the function throws.
        if (joinPc(folderOf(dst), candidate).size() >= kMaxPath) {
            candidate = "~" + std::to_string(k);
            if (candidate.size() > std::max<std::size_t>(name.size(), 2)) break;
        }
        // A temporary name equal to the final one, ignoring case, would be the target itself, so
        // it is skipped.
        if (sameName(candidate, name)) continue;
        *tmp = joinPc(folderOf(dst), candidate);
        // CREATE_NEW fails on any existing file, so a file already holding the name is left
        // untouched.
        HANDLE h = CreateFileA(tmp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        const DWORD e = GetLastError();
        // A name that is taken or denied moves on to the next k. Any other error ends the search
        // at once.
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED)
            throw winFailure("cannot create", dst);  // the user's name: the temporary one is ours
    }
    throw Failure("cannot create a temporary file beside '" + dst + "': every temporary name is taken");
}

void copyToPc(const fs::path& src, const std::string& dst, CopyProgress& progress, std::uint64_t unplugAfter,
              PcSession& pc) {
    std::ifstream in(src, std::ios::binary);
    if (!in) throw Failure("cannot read '" + src.string() + "': " + std::strerror(errno));
    // The copy goes to a temporary name beside the target and is renamed into
    // place when complete, so a failed copy never leaves a cut-short file under
    // the real name.
    std::string tmp;
    Handle h{createTemporary(dst, &tmp)};
    std::vector<char> buffer(kCopyChunk);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        const auto n = static_cast<DWORD>(in.gcount());
        if (n == 0) break;
        // The cable is pulled before the chunk that would reach the mark is written. progress is
        // shared by all files of a put, so the mark counts bytes over the whole tree. With the
        // mark at 100000 and 65536-byte chunks, the second chunk is the first for which 65536 +
        // 65536 ≥ 100000, so the cable goes before that chunk is written.
        if (unplugAfter && progress.done() + n >= unplugAfter) pc.pullCable();
        DWORD written = 0;
        if (!WriteFile(h.h, buffer.data(), n, &written, nullptr) || written != n) {
            // The failure is built before CloseHandle and DeleteFileA, which would overwrite the
            // last error code.
            const Failure f = winFailure("cannot write", dst);
            CloseHandle(h.h);
            h.h = INVALID_HANDLE_VALUE;
            if (!DeleteFileA(tmp.c_str()))
                throw Failure(std::string(f.what()) + "; the partial copy remains as '" + tmp + "'");
            throw f;
        }
        progress.add(n);
    }
    if (in.bad()) throw Failure("cannot read '" + src.string() + "': " + std::strerror(errno));
    // Closing writes the copy's size and clusters into the folder: a failure there
    // is a failed copy too.
    const bool closed = CloseHandle(h.h);
    h.h = INVALID_HANDLE_VALUE;
    if (!closed) {
        const Failure f = winFailure("cannot write", dst);
        if (!DeleteFileA(tmp.c_str()))
            throw Failure(std::string(f.what()) + "; the partial copy remains as '" + tmp + "'");
        throw f;
    }
    // MoveFileA fails when the target exists, so an existing file is deleted first. A folder under
    // that name is refused.
    const DWORD existing = GetFileAttributesA(dst.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES) {
        if (existing & FILE_ATTRIBUTE_DIRECTORY) throw Failure("cannot replace '" + dst + "': it is a folder");
        if (!DeleteFileA(dst.c_str())) throw winFailure("cannot replace", dst);
    }
    if (!MoveFileA(tmp.c_str(), dst.c_str())) throw winFailure("cannot rename the copy to", dst);
    SHChangeNotify(SHCNE_CREATE, SHCNF_PATHA, dst.c_str(), nullptr);
}

void makeFolder(const std::string& dst) {
    // Succeeds quietly on an existing folder, so putTree and mkdir -p can pass through folders
    // that are already there. A file under the name is refused.
    if (CreateDirectoryA(dst.c_str(), nullptr)) {
        SHChangeNotify(SHCNE_MKDIR, SHCNF_PATHA, dst.c_str(), nullptr);
        return;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        const DWORD a = GetFileAttributesA(dst.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return;
        throw Failure("cannot create folder '" + dst + "': a file has that name");
    }
    throw winFailure("cannot create folder", dst);
}

// Total for the progress bar: a single file's size, or the sum of all regular files below a
// folder.
std::uint64_t treeBytes(const fs::path& src) {
    if (!fs::is_directory(src)) return fs::file_size(src);
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

void putTree(const fs::path& src, const std::string& dst, CopyProgress& progress, std::uint64_t unplugAfter,
             PcSession& pc, std::size_t* files) {
    // Children are sorted so that files arrive in the same order on each run. Anything neither a
    // folder nor a regular file stops the copy with an error.
    if (fs::is_directory(src)) {
        makeFolder(dst);
        std::vector<fs::path> children;
        for (const auto& e : fs::directory_iterator(src)) children.push_back(e.path());
        std::sort(children.begin(), children.end());
        for (const auto& child : children)
            putTree(child, joinPc(dst, child.filename().string()), progress, unplugAfter, pc, files);
    } else if (fs::is_regular_file(src)) {
        copyToPc(src, dst, progress, unplugAfter, pc);
        ++*files;
    } else {
        throw Failure("'" + src.string() + "' is neither a file nor a folder");
    }
}

// Writes to a name with the process id beside the target. Cleanup removes that file on any error,
// and keep is set only after the rename into place succeeds.
void getFile(const std::string& src, const fs::path& dst) {
    Handle h{CreateFileA(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) throw winFailure("cannot open", src);
    const fs::path tmp = dst.string() + ".tmp-" + std::to_string(::getpid());
    struct Cleanup {
        fs::path p;
        bool keep = false;
        ~Cleanup() {
            std::error_code ec;
            if (!keep) fs::remove(p, ec);
        }
    } cleanup{tmp};
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("cannot write '" + dst.string() + "': " + std::strerror(errno));
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.h, buffer.data(), DWORD(buffer.size()), &n, nullptr)) throw winFailure("cannot read", src);
        // ReadFile reports the end of the file as success with zero bytes read.
        if (n == 0) break;
        out.write(buffer.data(), n);
    }
    out.close();
    if (!out) throw Failure("cannot write '" + dst.string() + "': " + std::strerror(errno));
    std::error_code ec;
    fs::rename(tmp, dst, ec);
    if (ec) throw Failure("cannot write '" + dst.string() + "': " + ec.message());
    cleanup.keep = true;
}

// A source that is a file becomes a single file at dst. A folder is created with its parents, then
// filled entry by entry from listFolder.
void getTree(const std::string& src, const fs::path& dst, std::size_t* files) {
    const DWORD a = GetFileAttributesA(src.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) throw winFailure("cannot read", src);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        getFile(src, dst);
        ++*files;
        return;
    }
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) throw Failure("cannot create folder '" + dst.string() + "': " + ec.message());
    for (const auto& d : listFolder(src)) getTree(joinPc(src, d.cFileName), dst / d.cFileName, files);
}

// Counts are used only for the confirmation question of cmdPcRm. Folders are counted at every
// depth, not counting the folder at path itself.
void countTree(const std::string& path, std::size_t* files, std::size_t* folders) {
    for (const auto& d : listFolder(path)) {
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ++*folders;
            countTree(joinPc(path, d.cFileName), files, folders);
        } else {
            ++*files;
        }
    }
}

// Works depth first, because a folder can be removed only when it is empty. It stops at the first
// failure and leaves everything not yet removed in place.
void removeTree(const std::string& path) {
    for (const auto& d : listFolder(path)) {
        const std::string child = joinPc(path, d.cFileName);
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            removeTree(child);
        } else {
            if (!DeleteFileA(child.c_str())) throw winFailure("cannot delete", child);
            SHChangeNotify(SHCNE_DELETE, SHCNF_PATHA, child.c_str(), nullptr);
        }
    }
    if (!RemoveDirectoryA(path.c_str())) throw winFailure("cannot remove folder", path);
    SHChangeNotify(SHCNE_RMDIR, SHCNF_PATHA, path.c_str(), nullptr);
}

// Five letters in the order d, r, h, s, a: a read-only file with the archive bit gives "-r--a".
std::string attributeText(DWORD a) {
    std::string s;
    s += a & FILE_ATTRIBUTE_DIRECTORY ? 'd' : '-';
    s += a & FILE_ATTRIBUTE_READONLY ? 'r' : '-';
    s += a & FILE_ATTRIBUTE_HIDDEN ? 'h' : '-';
    s += a & FILE_ATTRIBUTE_SYSTEM ? 's' : '-';
    s += a & FILE_ATTRIBUTE_ARCHIVE ? 'a' : '-';
    return s;
}

}  // namespace

int cmdPcPlug(const std::string& lab, const Common& c) {
    PcSession pc(lab, c);
    pc.plug();
    // Takes the last disk the storage stack lists after plugging; a letter of zero means the disk
    // carries no volume.
    storage::Disk& disk = *storage::StorageStack::of(pc.machine()).disks().back().disk;
    std::printf("plugged in: %s %s %s", disk.vendor().c_str(), disk.product().c_str(), disk.revision().c_str());
    if (pc.letter())
        std::printf(" as drive %c:\n", pc.letter());
    else
        std::printf(" (no volume on the disk)\n");
    return 0;
}

int cmdPcUnplug(const std::string& lab, const Common& c) {
    PcSession pc(lab, c);
    const bool was = pc.plugged();
    pc.unplug();
    std::printf(was ? "unplugged the player\n" : "the player was not plugged in\n");
    return 0;
}

int cmdPcDrives(const std::string& lab, const Common& c) {
    PcSession pc(lab, c);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : storage::StorageStack::of(pc.machine()).disks()) {
        nlohmann::json j;
        const auto& a = d.disk->address();
        j["letter"] = d.letter ? std::string(1, d.letter) + ":" : "";
        j["adapter"] = a.adapter;
        j["port"] = a.port;
        j["target"] = a.target;
        j["lun"] = a.lun;
        j["vendor"] = d.disk->vendor();
        j["product"] = d.disk->product();
        j["revision"] = d.disk->revision();
        // Each disk's byte capacity is sectors times sector size. File system and label come only
        // from drives with a letter whose volume information can be read. The fields stay empty
        // otherwise, and the text output then prints "no file system" and "no label".
        j["capacity_bytes"] = d.disk->sectorCount() * d.disk->sectorBytes();
        j["removable"] = d.disk->removable();
        j["file_system"] = "";
        j["label"] = "";
        if (d.letter) {
            char label[32] = {}, fsName[16] = {};
            DWORD serial = 0;
            const std::string root = std::string(1, d.letter) + ":\\";
            if (GetVolumeInformationA(root.c_str(), label, sizeof label, &serial, nullptr, nullptr, fsName,
                                      sizeof fsName)) {
                j["file_system"] = fsName;
                j["label"] = label;
            }
        }
        list.push_back(j);
    }
    if (c.json) {
        printJson({{"link", pc.link()}, {"plugged", pc.plugged()}, {"drives", list}});
        return 0;
    }
    if (list.empty()) {
        std::printf(pc.plugged() ? "no player drive\n" : "no player drive (the player is not plugged in)\n");
        return 0;
    }
    for (const auto& j : list)
        std::printf(
            "%-3s %s port %u target %u lun %u  \"%s\" \"%s\" \"%s\"  %llu bytes  %s  %s%s\n",
            j["letter"].get<std::string>().c_str(), j["adapter"].get<std::string>().c_str(), j["port"].get<unsigned>(),
            j["target"].get<unsigned>(), j["lun"].get<unsigned>(), j["vendor"].get<std::string>().c_str(),
            j["product"].get<std::string>().c_str(), j["revision"].get<std::string>().c_str(),
            j["capacity_bytes"].get<unsigned long long>(),
            j["file_system"].get<std::string>().empty() ? "no file system"
                                                        : j["file_system"].get<std::string>().c_str(),
            j["label"].get<std::string>().empty() ? "no label" : ("label " + j["label"].get<std::string>()).c_str(),
            j["removable"].get<bool>() ? ", removable" : "");
    return 0;
}

int cmdPcLs(const std::string& lab, const std::string& pathText, const Common& c) {
    // The path is checked before the PC starts, so a bad path fails without booting the session.
    const std::string path = checkPcPath(pathText);
    PcSession pc(lab, c);
    pc.requirePlugged();
    const DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) throw winFailure("cannot list", path);
    std::vector<WIN32_FIND_DATAA> entries;
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        entries = listFolder(path);
    } else {
        WIN32_FIND_DATAA d{};
        FindHandle f{FindFirstFileA(path.c_str(), &d)};
        if (f.h == INVALID_HANDLE_VALUE) throw winFailure("cannot list", path);
        entries.push_back(d);
    }
    if (c.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : entries)
            list.push_back({{"name", d.cFileName},
                            {"short_name", d.cAlternateFileName[0] ? d.cAlternateFileName : d.cFileName},
                            {"directory", (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0},
                            {"size", d.nFileSizeLow},
                            {"attributes", attributeText(d.dwFileAttributes)}});
        printJson({{"path", path}, {"entries", list}});
        return 0;
    }
    for (const auto& d : entries)
        std::printf("%s %10u  %-12s  %s\n", attributeText(d.dwFileAttributes).c_str(), d.nFileSizeLow,
                    d.cAlternateFileName[0] ? d.cAlternateFileName : d.cFileName, d.cFileName);
    return 0;
}

int cmdPcPut(const std::string& lab, const std::string& srcText, const std::string& dstText, std::uint64_t unplugAfter,
             const Common& c) {
    std::string dst = checkPcPath(dstText);
    const fs::path src = labPath(srcText);
    std::error_code ec;
    if (!fs::exists(src, ec)) throw Failure("'" + srcText + "' does not exist");
    PcSession pc(lab, c);
    pc.requirePlugged();
    const DWORD a = GetFileAttributesA(dst.c_str());
    // An existing folder or a drive root receives the source under its own name: "song.mp3" put to
    // "E:\" or to an existing folder "E:\music" becomes "E:\song.mp3" or "E:\music\song.mp3". Any
    // other target is the copy's own name.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && dst.size() > 3) {
        // Into an existing folder, as copy does.
        dst = joinPc(dst, src.filename().string());
    } else if (dst.size() == 3) {
        dst = joinPc(dst, src.filename().string());
    }
    CopyProgress progress(treeBytes(src));
    std::size_t files = 0;
    putTree(src, dst, progress, unplugAfter, pc, &files);
    std::printf("copied %zu file%s, %llu bytes to %s\n", files, files == 1 ? "" : "s",
                static_cast<unsigned long long>(progress.done()), dst.c_str());
    return 0;
}

int cmdPcGet(const std::string& lab, const std::string& srcText, const std::string& dstText, const Common& c) {
    const std::string src = checkPcPath(srcText);
    fs::path dst = labPath(dstText);
    PcSession pc(lab, c);
    pc.requirePlugged();
    // An existing local folder receives the source under its base name.
    if (fs::is_directory(dst)) dst /= baseName(src);
    std::size_t files = 0;
    getTree(src, dst, &files);
    std::printf("copied %zu file%s to %s\n", files, files == 1 ? "" : "s", dst.string().c_str());
    return 0;
}

int cmdPcRm(const std::string& lab, const std::string& pathText, bool recursive, bool yes, const Common& c) {
    const std::string path = checkPcPath(pathText);
    // The root is refused before the PC starts, since RemoveDirectoryA cannot remove it.
    if (isDriveRoot(path))
        throw Failure("cannot remove '" + pathText + "': it is the root folder of drive " + path.substr(0, 2) +
                      " (remove the files and folders in it instead)");
    PcSession pc(lab, c);
    pc.requirePlugged();
    const DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) throw winFailure("cannot delete", path);
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        if (recursive) {
            std::size_t files = 0, folders = 0;
            countTree(path, &files, &folders);
            // An empty folder is removed without a question. Otherwise the counts are shown, and a
            // refusal leaves the tree untouched.
            if ((files || folders) && !confirmErase("deletes '" + path + "' with the " + std::to_string(files) +
                                                        " file(s) and " + std::to_string(folders) + " folder(s) in it",
                                                    yes))
                return kDeclinedStatus;
            removeTree(path);
        } else {
            if (!RemoveDirectoryA(path.c_str())) {
                if (GetLastError() == ERROR_DIR_NOT_EMPTY)
                    throw Failure("cannot remove folder '" + path + "': it is not empty (use -r)");
                throw winFailure("cannot remove folder", path);
            }
            SHChangeNotify(SHCNE_RMDIR, SHCNF_PATHA, path.c_str(), nullptr);
        }
    } else {
        if (!DeleteFileA(path.c_str())) throw winFailure("cannot delete", path);
        SHChangeNotify(SHCNE_DELETE, SHCNF_PATHA, path.c_str(), nullptr);
    }
    std::printf("removed %s\n", path.c_str());
    return 0;
}

int cmdPcMkdir(const std::string& lab, const std::string& pathText, bool parents, const Common& c) {
    const std::string path = checkPcPath(pathText);
    PcSession pc(lab, c);
    pc.requirePlugged();
    if (parents) {
        // The search starts at index 3, past the root's backslash. Each prefix is made in turn:
        // "E:\a\b\c" creates "E:\a", then "E:\a\b", then the full path. Without parents, an
        // existing folder is an error.
        for (std::size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
            makeFolder(path.substr(0, at));
        makeFolder(path);
    } else {
        if (!CreateDirectoryA(path.c_str(), nullptr)) throw winFailure("cannot create folder", path);
        SHChangeNotify(SHCNE_MKDIR, SHCNF_PATHA, path.c_str(), nullptr);
    }
    std::printf("created %s\n", path.c_str());
    return 0;
}

int cmdPcLabel(const std::string& lab, const std::string& drive, const std::string& text, const Common& c) {
    const std::string root = rootOf(drive);
    PcSession pc(lab, c);
    pc.requirePlugged();
    // The drive's label is set and a shell update notice goes out for the root.
    if (!SetVolumeLabelA(root.c_str(), text.c_str())) throw winFailure("cannot set the label of", root);
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHA, root.c_str(), nullptr);
    std::printf("labelled %s \"%s\"\n", root.c_str(), text.c_str());
    return 0;
}

int cmdPcDf(const std::string& lab, const std::string& drive, const Common& c) {
    const std::string root = rootOf(drive);
    PcSession pc(lab, c);
    pc.requirePlugged();
    DWORD spc = 0, bps = 0, free = 0, total = 0;
    if (!GetDiskFreeSpaceA(root.c_str(), &spc, &bps, &free, &total))
        throw winFailure("cannot read the free space of", root);
    // 1ull makes the product 64-bit before the free and total byte counts are formed. Example: 8
    // sectors of 512 bytes gives a 4096-byte cluster, so 1000 free clusters are 4096000 bytes.
    const unsigned long long cluster = 1ull * spc * bps;
    if (c.json) {
        printJson({{"drive", root},
                   {"bytes_per_sector", bps},
                   {"sectors_per_cluster", spc},
                   {"free_clusters", free},
                   {"total_clusters", total},
                   {"free_bytes", cluster * free},
                   {"total_bytes", cluster * total}});
        return 0;
    }
    std::printf("%s %llu bytes free of %llu (%u of %u clusters of %llu bytes)\n", root.c_str(), cluster * free,
                cluster * total, free, total, cluster);
    return 0;
}

int cmdPcLog(const std::string& lab, const Common& c) {
    nlohmann::json log = nlohmann::json::array();
    {
        PcSession pc(lab, c);
        // Shutting the session down first appends this session's pending events to the file read
        // just below. A damaged file throws here, unlike appendLog, which replaces it.
        pc.shutdown();
        const fs::path file = labPath(lab) / "pc-log.json";
        if (fs::exists(file)) {
            const auto bytes = readFile(file, 64u << 20);
            log = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
            if (log.is_discarded() || !log.is_array()) throw Failure("'" + file.string() + "' is damaged");
        }
    }
    if (c.json) {
        printJson({{"entries", log}});
        return 0;
    }
    if (log.empty()) std::printf("the log is empty\n");
    for (const auto& e : log) {
        // Entries whose kind is not "event" are printed as shell entries. The arrow appears only
        // when the entry names a second item.
        if (e.value("kind", "") == "event")
            std::printf("event  %s adapter %d: %s\n", e.value("source", "").c_str(), e.value("adapter", 0),
                        e.value("text", "").c_str());
        else
            std::printf("shell  %-14s %s%s%s\n", shellEventName(e.value("event", 0)), e.value("item1", "").c_str(),
                        e.value("item2", "").empty() ? "" : " -> ", e.value("item2", "").c_str());
    }
    return 0;
}

}  // namespace zq71
