// zq71 jukebox LAB ...: a jukebox host on the lab's PC. It loads the plug-in
// as a jukebox program does (the library file from the install folder with
// LoadLibraryA, the factory "CreateIF2" with GetProcAddress) and reaches the
// player only through the virtual functions of the object it gets.
//
// The PC's files the plug-in copies from are on drive C: each host file being
// sent is placed in "C:\Jukebox\Outbox" for the time of its copy.
//
// Track data (`send --tags`): title, artist and album read with TagLib go to
// MakeDeviceFileName as its fields a = title, b = album, c = artist; the
// plug-in puts the third field first, so a file is named "artist title album"
// (each cut or padded to 16) with ".mp3". Characters that no file name may
// hold (\ / : * ? " < > | and control characters) become '_', and a missing
// title is the file's own name, a missing artist or album "Unknown Artist" or
// "Unknown Album".
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "formatter/fileset.h"
#include "labtools/jukelink_module.h"
#include "platform/jukehost/PortableDevice2.h"
#include "platform/machine/process.h"
#include "platform/win32/windows.h"
#include "tools/zq71/cmd_pc.h"
#include "tools/zq71/commands.h"

namespace zq71 {

namespace {

using FileInfo = CZidiZizIF::FileInfo;
using StorageInfo = CZidiZizIF::StorageInfo;

// The Windows spelling of the folder OutboxFile creates under drive C:'s host folder; the two must
// name the same place so the plug-in reads the staged file.
constexpr const char* kOutboxFolder = "C:\\Jukebox\\Outbox";
constexpr const char* kUnknownArtist = "Unknown Artist";
constexpr const char* kUnknownAlbum = "Unknown Album";
// Sources larger than this are not music a player takes (and drive C: hands
// files to programs whole up to this size).
constexpr std::uintmax_t kMaxSourceBytes = 64u << 20;
// Width of the progress bar in characters; draw fills percent * 30 / 100 of them.
constexpr int kBarWidth = 30;

const char* resultText(int r) {
    switch (r) {
        case CZidiZizIF::RESULT_SUCCESS: return "success";
        case CZidiZizIF::RESULT_NOTHING_TO_DO: return "nothing to do";
        case CZidiZizIF::RESULT_NOT_SUPPORTED: return "not supported by the plug-in";
        case CZidiZizIF::RESULT_FILE_SYSTEM: return "a file system call on the player failed";
        case CZidiZizIF::RESULT_SOURCE: return "the source file cannot be read or is empty";
        case CZidiZizIF::RESULT_BUSY: return "a transfer is already running";
        case CZidiZizIF::RESULT_DESTINATION: return "the destination cannot be created";
        default: return "unknown answer";
    }
}

// Used in every error about a plug-in call, giving both the raw code and its meaning.
std::string answer(int r) { return "the plug-in answered " + std::to_string(r) + " (" + resultText(r) + ")"; }

std::string lower(std::string s) {
    // The unsigned char cast keeps tolower defined for Latin-1 bytes above 0x7F; lowering is how
    // path and name lookups here ignore case.
    for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// A player path as the user typed it, in the plug-in's form: backslashes, no
// trailing one ("E:\" is "E:").
std::string normalPath(const std::string& text) {
    // Examples: "e:/music/" becomes "e:\music", "E:\" becomes "E:" because trailing backslashes
    // are removed only while more than two characters remain; "music" and "E:x" are refused. The
    // drive letter's case is kept.
    std::string p = text;
    for (char& ch : p)
        if (ch == '/') ch = '\\';
    while (p.size() > 2 && p.back() == '\\') p.pop_back();
    if (p.size() < 2 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':' ||
        (p.size() > 2 && p[2] != '\\'))
        throw Failure("'" + text + "' is not a path on the player (write it as 'E:\\folder')");
    return p;
}

// The plug-in, loaded from the lab's install folder, and its device object.
class JukeboxHost {
public:
    // The steps run in order: offer the plug-in to the machine, read the install folder, load the
    // library, resolve both exports, create the object. Each failure after LoadLibraryA frees the
    // module before throwing, because a constructor that throws gets no destructor call.
    explicit JukeboxHost(PcSession& pc) {
        labtools::offerJukeLink(pc.machine());
        char folder[MAX_PATH];
        // The buffer's size is passed so ReadInstallFolder stays within MAX_PATH.
        if (!ReadInstallFolder(folder, sizeof folder))
            throw Failure(
                "the registry names no \"Install Folder\" under the Params key: the plug-in is not installed");
        const std::string file = std::string(folder) + "\\" + labtools::kJukeLinkFileName;
        module_ = LoadLibraryA(file.c_str());
        if (!module_)
            throw Failure("cannot load the jukebox plug-in '" + file + "' (error " + std::to_string(GetLastError()) +
                          ")");
        auto create = reinterpret_cast<CreateIF2Proc>(GetProcAddress(module_, "CreateIF2"));
        // DestroyIF2 is required as well, so the object is released by the library that created
        // it.
        destroy_ = reinterpret_cast<DestroyIF2Proc>(GetProcAddress(module_, "DestroyIF2"));
        if (!create || !destroy_) {
            FreeLibrary(module_);
            throw Failure("'" + file + "' exports no CreateIF2 and DestroyIF2: it is no jukebox plug-in");
        }
        object_ = create();
        if (!object_) {
            FreeLibrary(module_);
            throw Failure("the plug-in could not create its device object");
        }
    }
    ~JukeboxHost() {
        // The object is destroyed before FreeLibrary, because the destroy function lives in the
        // module being unloaded.
        destroy_(object_);
        FreeLibrary(module_);
    }
    // Copies are deleted so the object and module are each released exactly once.
    JukeboxHost(const JukeboxHost&) = delete;
    JukeboxHost& operator=(const JukeboxHost&) = delete;

    CZidiZizIF2& plugin() { return *object_; }

    // The attached players, each with its storage listed afresh.
    std::vector<CZidiZizIF2::DeviceInfo2*> devices() {
        // Walks the linked list GetDeviceInfo2 returns, taking at most count nodes and stopping
        // early at a null next; the pointers stay owned by the plug-in and are not freed here.
        int count = 0;
        CZidiZizIF2::DeviceInfo2* list = nullptr;
        const int r = object_->GetDeviceInfo2(&count, &list);
        if (r != CZidiZizIF::RESULT_SUCCESS) throw Failure("cannot enumerate the players: " + answer(r));
        std::vector<CZidiZizIF2::DeviceInfo2*> out;
        for (CZidiZizIF::DeviceInfo* d = list; d && int(out.size()) < count; d = d->next) {
            auto* device = static_cast<CZidiZizIF2::DeviceInfo2*>(d);
            int storages = 0;
            StorageInfo* storage = nullptr;
            // The count and list this call writes are discarded; callers reach a device's storage
            // through its own storage pointer.
            object_->GetStorageInfo(device, &storages, &storage);
            out.push_back(device);
        }
        return out;
    }

    // The storage of a drive ('E:'), or of the first player when `drive` is 0.
    StorageInfo* storage(char drive) {
        // Enumerates afresh on each call; devices without storage are skipped, and a drive matches
        // the first character of the storage name case-insensitively, so 'e' finds "E:".
        for (auto* d : devices()) {
            if (!d->storage) continue;
            if (!drive || std::toupper(static_cast<unsigned char>(d->storage->name[0])) ==
                              std::toupper(static_cast<unsigned char>(drive)))
                return d->storage;
        }
        if (!drive) throw Failure("no player is attached (plug it in: zq71 pc " + hintLab() + " plug)");
        throw Failure(std::string("drive ") + drive + ": is not a player drive the plug-in reports");
    }

    // The file or folder at a player path as the plug-in lists it.
    FileInfo* find(const std::string& text) {
        const std::string path = normalPath(text);
        // path[0] is the drive letter, which normalPath guarantees to be a letter followed by ':'.
        StorageInfo* s = storage(path[0]);
        // Paths are compared lowercased, so "E:\Music" finds the plug-in's "e:\music"; a storage
        // with no root finds nothing.
        FileInfo* item = s->root ? findBelow(s->root, lower(path)) : nullptr;
        if (!item) throw Failure("'" + text + "' is not on the player as the plug-in lists it");
        return item;
    }

private:
    // Depth-first, checking a node before its children, and returns the first node whose
    // lowercased full path matches.
    static FileInfo* findBelow(FileInfo* node, const std::string& lowerPath) {
        if (lower(node->path) == lowerPath) return node;
        for (FileInfo* c = node->firstChild; c; c = c->nextSibling)
            if (FileInfo* hit = findBelow(c, lowerPath)) return hit;
        return nullptr;
    }

    HMODULE module_ = nullptr;
    DestroyIF2Proc destroy_ = nullptr;
    CZidiZizIF2* object_ = nullptr;
};

// Folders always get a children array, empty when they hold nothing, while files get none; the
// whole subtree is built recursively.
nlohmann::json treeJson(const FileInfo* node) {
    nlohmann::json j = {{"name", node->name},
                        {"path", node->path},
                        {"size", node->size},
                        {"folder", node->isFolder},
                        {"depth", node->depth}};
    if (node->isFolder) {
        j["children"] = nlohmann::json::array();
        for (const FileInfo* c = node->firstChild; c; c = c->nextSibling) j["children"].push_back(treeJson(c));
    }
    return j;
}

// Prints the children of node, not node itself: folders with a trailing backslash, files padded to
// 40 columns with their size, each level indented 2 more.
void printTree(const FileInfo* node, int indent) {
    for (const FileInfo* c = node->firstChild; c; c = c->nextSibling) {
        if (c->isFolder)
            std::printf("%*s%s\\\n", indent, "", c->name);
        else
            std::printf("%*s%-40s %10u\n", indent, "", c->name, unsigned(c->size));
        if (c->isFolder) printTree(c, indent + 2);
    }
}

// Each device carries at most one storage, the one its storage pointer names, and its drive is
// written as "" when driveLetter is 0.
int cmdDevices(const std::string& lab, const Common& c) {
    PcSession pc(lab, c);
    JukeboxHost host(pc);
    nlohmann::json list = nlohmann::json::array();
    for (auto* d : host.devices()) {
        nlohmann::json storages = nlohmann::json::array();
        if (const StorageInfo* s = d->storage)
            storages.push_back({{"name", s->name}, {"total_bytes", s->totalBytes}, {"free_bytes", s->freeBytes}});
        list.push_back({{"name", d->name},
                        {"formats", d->formats},
                        {"drive", d->driveLetter ? std::string(1, d->driveLetter) + ":" : ""},
                        {"storages", storages}});
    }
    if (c.json) {
        printJson({{"device_name", host.plugin().GetDeviceName()}, {"count", list.size()}, {"devices", list}});
        return 0;
    }
    if (list.empty()) std::printf("no player attached\n");
    // The text form reads back the JSON built above, so both forms show the same fields.
    for (const auto& d : list) {
        std::printf("%s  %s  formats %s\n", d["name"].get<std::string>().c_str(), d["drive"].get<std::string>().c_str(),
                    d["formats"].get<std::string>().c_str());
        for (const auto& s : d["storages"])
            std::printf("  storage %s: %llu bytes free of %llu\n", s["name"].get<std::string>().c_str(),
                        s["free_bytes"].get<unsigned long long>(), s["total_bytes"].get<unsigned long long>());
    }
    return 0;
}

// With a path, one item is shown; without, every device's whole tree is, skipping devices that
// have no storage or no root in both forms.
int cmdLs(const std::string& lab, const std::string& path, const Common& c) {
    PcSession pc(lab, c);
    JukeboxHost host(pc);
    if (!path.empty()) {
        const FileInfo* item = host.find(path);
        if (c.json) {
            printJson({{"item", treeJson(item)}});
            return 0;
        }
        // A file prints one line; a folder prints its contents rather than its own name.
        if (!item->isFolder)
            std::printf("%-40s %10u\n", item->name, unsigned(item->size));
        else
            printTree(item, 0);
        return 0;
    }
    nlohmann::json storages = nlohmann::json::array();
    for (auto* d : host.devices()) {
        StorageInfo* s = d->storage;
        if (!s || !s->root) continue;
        storages.push_back({{"device", d->name},
                            {"name", s->name},
                            {"total_bytes", s->totalBytes},
                            {"free_bytes", s->freeBytes},
                            {"root", treeJson(s->root)}});
        if (!c.json) {
            std::printf("%s (%s): %llu bytes free of %llu\n", s->name, d->name, (unsigned long long)s->freeBytes,
                        (unsigned long long)s->totalBytes);
            printTree(s->root, 2);
        }
    }
    if (c.json)
        printJson({{"storages", storages}});
    else if (storages.empty())
        std::printf("no player attached\n");
    return 0;
}

// --- send ------------------------------------------------------------------

std::atomic<bool> gInterrupted{false};
// The flag is written from the signal handler, which needs a lock-free atomic for that write to be
// async-signal-safe.
static_assert(std::atomic<bool>::is_always_lock_free);

// The handler only sets the flag; the copy loop in sendFile polls it between progress calls.
void onInterrupt(int) { gInterrupted.store(true); }

// Ctrl+C cancels the copy in progress while it is installed.
class InterruptCatcher {
public:
    InterruptCatcher() {
        // The flag is cleared so an earlier interrupt cannot cancel this send.
        gInterrupted = false;
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &previous_);
    }
    // Restores the previous SIGINT action, so after the send loop Ctrl+C behaves as it did before.
    ~InterruptCatcher() { ::sigaction(SIGINT, &previous_, nullptr); }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    struct sigaction previous_ {};
};

struct SendOptions {
    std::vector<std::string> sources;
    std::string to;  // empty: the first player's root
    bool tags = false;
    // When set, sendFile cancels once a copy reports at least this many percent; the command line
    // limits it to 0..99.
    std::optional<int> cancelAt;
};

// Track text made fit for a file name.
std::string fileNameText(const TagLib::String& text) {
    // Whitespace is trimmed before characters are replaced, e.g. " AC/DC " becomes "AC_DC".
    std::string s = text.stripWhiteSpace().to8Bit(false);  // Latin-1, as the player's long names hold it
    for (char& ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        // The u < 0x20 test also catches NUL, which strchr would otherwise match as the string's
        // terminator.
        if (u < 0x20 || std::strchr("\\/:*?\"<>|", ch)) ch = '_';
    }
    return s;
}

struct TrackFields {
    std::string title, artist, album;
};

// Fields stay empty when TagLib cannot open the file or finds no tag, and the fallbacks below then
// apply, e.g. "song.mp3" with no title gives "song".
TrackFields readTags(const fs::path& file) {
    TrackFields t;
    TagLib::FileRef ref(file.c_str());
    if (!ref.isNull() && ref.tag()) {
        t.title = fileNameText(ref.tag()->title());
        t.artist = fileNameText(ref.tag()->artist());
        t.album = fileNameText(ref.tag()->album());
    }
    if (t.title.empty()) t.title = file.stem().string();
    if (t.artist.empty()) t.artist = kUnknownArtist;
    if (t.album.empty()) t.album = kUnknownAlbum;
    return t;
}

// One host file on drive C: for the time of its copy.
class OutboxFile {
public:
    // Copies source to "send-N.bin" in the Outbox folder, replacing any file of that name;
    // windows_ names the same file as the plug-in sees it.
    OutboxFile(PcSession& pc, const fs::path& source, unsigned number) {
        const fs::path folder = fs::path(pc.machine().driveC()) / "Jukebox" / "Outbox";
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw Failure("cannot make the outbox on drive C: '" + folder.string() + "': " + ec.message());
        const std::string name = "send-" + std::to_string(number) + ".bin";
        host_ = folder / name;
        windows_ = std::string(kOutboxFolder) + "\\" + name;
        fs::copy_file(source, host_, fs::copy_options::overwrite_existing, ec);
        if (ec) throw Failure("cannot read '" + source.string() + "': " + ec.message());
    }
    // Errors are ignored so the destructor never throws; removing a folder fails while it still
    // holds anything, so other contents of Outbox or Jukebox are kept.
    ~OutboxFile() {
        std::error_code ec;
        fs::remove(host_, ec);
        fs::remove(host_.parent_path(), ec);                // only when empty
        fs::remove(host_.parent_path().parent_path(), ec);  // likewise
    }
    OutboxFile(const OutboxFile&) = delete;
    OutboxFile& operator=(const OutboxFile&) = delete;
    const std::string& windowsPath() const { return windows_; }

private:
    fs::path host_;
    std::string windows_;
};

class Sender {
public:
    Sender(PcSession& pc, JukeboxHost& host, const SendOptions& o, const Common& c)
        : pc_(pc), host_(host), o_(o), c_(c), bar_(::isatty(STDERR_FILENO) && !c.json) {}

    // False once a copy was cancelled: nothing more is sent.
    bool send(const fs::path& source, FileInfo* folder) {
        std::error_code ec;
        // A path whose status cannot be read is not a directory here and goes to sendFile, which
        // reports the read error.
        if (fs::is_directory(source, ec)) return sendFolder(source, folder);
        return sendFile(source, folder);
    }

    // files holds one entry per file attempted, cancelled ones included, with its result and
    // progress counts.
    nlohmann::json report() const { return {{"files", files_}, {"cancelled", cancelled_}, {"failed", failed_}}; }
    bool cancelled() const { return cancelled_; }
    int failed() const { return failed_; }

private:
    // Only folders match, compared lowercased; a file of the same name is ignored.
    static FileInfo* childNamed(FileInfo* folder, const std::string& lowerName) {
        for (FileInfo* ch = folder->firstChild; ch; ch = ch->nextSibling)
            if (ch->isFolder && lower(ch->name) == lowerName) return ch;
        return nullptr;
    }

    bool sendFolder(const fs::path& source, FileInfo* folder) {
        std::string name = source.filename().string();
        // A source such as "music/" or "." has no usable filename, so the name comes from the
        // normalised absolute path: "/x/music/" gives "music", "/x/." gives "x".
        if (name.empty() || name == "." || name == "..")
            name = fs::absolute(source).lexically_normal().parent_path().filename().string();
        FileInfo* target = childNamed(folder, lower(name));
        if (!target) {
            // CreateFolder returns no FileInfo, so the new folder is looked up again in the
            // parent's listing afterwards.
            const int r = host_.plugin().CreateFolder(folder, name.c_str());
            if (r != CZidiZizIF::RESULT_SUCCESS)
                throw Failure("cannot create folder '" + name + "' in '" + folder->path + "': " + answer(r));
            target = childNamed(folder, lower(name));
            if (!target)
                throw Failure("'" + std::string(folder->path) + "\\" + name +
                              "' was created, but the plug-in does not list folders that deep");
        }
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(source)) {
            // Only subfolders and files ending in .mp3 in any case are sent; sorting by path makes
            // the order independent of directory iteration.
            if (e.is_directory() || lower(e.path().extension().string()) == ".mp3") entries.push_back(e.path());
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& e : entries)
            if (!send(e, target)) return false;
        return true;
    }

    bool sendFile(const fs::path& source, FileInfo* folder) {
        std::error_code ec;
        const auto bytes = fs::file_size(source, ec);
        if (ec) throw Failure("cannot read '" + source.string() + "': " + ec.message());
        // The size is checked before any tag reading or staging, so an oversized source costs no
        // copy.
        if (bytes > kMaxSourceBytes)
            throw Failure("'" + source.string() + "' is " + std::to_string(bytes) + " bytes, more than the " +
                          std::to_string(kMaxSourceBytes) + " a file sent to the player may have");
        std::string name = source.filename().string();
        nlohmann::json entry = {{"source", source.string()}, {"bytes", bytes}};
        CZidiZizIF2& plugin = host_.plugin();
        if (o_.tags) {
            const TrackFields t = readTags(source);
            const char* made = nullptr;
            // Passes title, album and artist as the plug-in's first, second and third fields; its
            // result is not checked, and when it gives no name the source's own file name is kept.
            plugin.MakeDeviceFileName(t.title.c_str(), t.album.c_str(), t.artist.c_str(), &made);
            if (made) name = made;
            entry["tags"] = {{"title", t.title}, {"artist", t.artist}, {"album", t.album}};
        }
        entry["name"] = name;
        entry["path"] = std::string(folder->path) + "\\" + name;
        // ++staged_ numbers the staged files 1, 2, ... for this Sender; staged lives to the end of
        // the function, so the file stays on drive C: through the whole progress loop.
        OutboxFile staged(pc_, source, ++staged_);
        int r = plugin.DownloadFile(folder, staged.windowsPath().c_str(), name.c_str());
        int percent = 0, calls = 0;
        bool cancelled = false;
        std::optional<int> after;
        // Polls until a call fails or 100 is reported; cancellation is checked before each poll,
        // so with --cancel-at 50 the poll after the first report of 50 or more is a cancel
        // instead.
        while (r == CZidiZizIF::RESULT_SUCCESS && percent < 100) {
            if (gInterrupted || (o_.cancelAt && percent >= *o_.cancelAt)) {
                // When CancelTransfer does not succeed, the loop keeps polling and the copy
                // continues.
                if (plugin.CancelTransfer() == CZidiZizIF::RESULT_SUCCESS) {
                    cancelled = true;
                    plugin.GetTransferProgress(&percent);  // the plug-in drops the copy
                    int next = -1;
                    // The second poll after cancelling is recorded as percent_after_cancel in the
                    // JSON entry.
                    plugin.GetTransferProgress(&next);
                    after = next;
                    break;
                }
            }
            r = plugin.GetTransferProgress(&percent);
            ++calls;
            draw(name, percent);
        }
        // Runs after every copy, failed or cancelled, so the next output starts on a fresh line.
        endBar();
        entry["result"] = r;
        entry["progress_calls"] = calls;
        entry["cancelled"] = cancelled;
        if (after) entry["percent_after_cancel"] = *after;
        files_.push_back(entry);
        if (cancelled) {
            cancelled_ = true;
            if (!c_.json)
                std::printf("cancelled '%s': nothing of it is kept on the player\n",
                            entry["path"].get<std::string>().c_str());
            // A cancelled copy is not counted as a failure, but returning false stops all further
            // sends.
            return false;
        }
        if (r != CZidiZizIF::RESULT_SUCCESS) {
            ++failed_;
            std::fprintf(stderr, "zq71: '%s' was not sent to '%s': %s\n", source.string().c_str(),
                         entry["path"].get<std::string>().c_str(), answer(r).c_str());
            // A failed copy is counted and reported, yet returns true so the remaining sources are
            // still sent.
            return true;
        }
        if (!c_.json)
            std::printf("sent '%s' as '%s' (%llu bytes)\n", source.string().c_str(),
                        entry["path"].get<std::string>().c_str(), (unsigned long long)bytes);
        return true;
    }

    void draw(const std::string& name, int percent) {
        // Redraws only when the percent changes; "\r" rewrites the same line, and the name is cut
        // or padded to 24 characters.
        if (!bar_ || percent == shown_) return;
        shown_ = percent;
        // For example 50 percent fills 50 * 30 / 100 = 15 of the 30 places with '#' and leaves 15
        // '.'.
        const int filled = percent * kBarWidth / 100;
        std::fprintf(stderr, "\r%-24.24s [%s%s] %3d%%", name.c_str(), std::string(filled, '#').c_str(),
                     std::string(kBarWidth - filled, '.').c_str(), percent);
        std::fflush(stderr);
    }
    void endBar() {
        // A newline is written only when something was drawn, and shown_ returns to -1 so the next
        // file's first percent is drawn even if it equals the last one shown.
        if (bar_ && shown_ >= 0) std::fputc('\n', stderr);
        shown_ = -1;
    }

    PcSession& pc_;
    JukeboxHost& host_;
    // Held by reference, so the options and Common must outlive the Sender.
    const SendOptions& o_;
    const Common& c_;
    bool bar_;
    int shown_ = -1;
    unsigned staged_ = 0;
    nlohmann::json files_ = nlohmann::json::array();
    bool cancelled_ = false;
    int failed_ = 0;
};

int cmdSend(const std::string& lab, const SendOptions& o, const Common& c) {
    // All sources are checked before the Session opens, so a mistyped path fails before anything
    // is copied.
    if (o.sources.empty()) throw Failure("name the files or folders to send");
    for (const auto& s : o.sources) {
        std::error_code ec;
        if (!fs::exists(s, ec)) throw Failure("'" + s + "' does not exist");
    }
    PcSession pc(lab, c);
    JukeboxHost host(pc);
    FileInfo* folder = nullptr;
    if (o.to.empty()) {
        folder = host.storage(0)->root;
    } else {
        folder = host.find(o.to);
        // A --to path that names a file is refused; an empty one means the first player's root.
        if (!folder->isFolder) throw Failure("'" + o.to + "' is a file, not a folder");
    }
    Sender sender(pc, host, o, c);
    {
        InterruptCatcher catcher;
        for (const auto& s : o.sources)
            if (!sender.send(s, folder)) break;
    }
    // The JSON report is printed even for a cancelled send; cancellation and any failed file both
    // give exit status 1.
    if (c.json) printJson(sender.report());
    if (sender.cancelled()) {
        std::fprintf(stderr, "zq71: the send was cancelled\n");
        return 1;
    }
    return sender.failed() ? 1 : 0;
}

// Has no JSON form: success is always a text line.
int cmdMkdir(const std::string& lab, const std::string& folderPath, const std::string& name, const Common& c) {
    PcSession pc(lab, c);
    JukeboxHost host(pc);
    FileInfo* folder = host.find(folderPath);
    if (!folder->isFolder) throw Failure("'" + folderPath + "' is a file, not a folder");
    const int r = host.plugin().CreateFolder(folder, name.c_str());
    if (r != CZidiZizIF::RESULT_SUCCESS)
        throw Failure("cannot create folder '" + name + "' in '" + folder->path + "': " + answer(r));
    std::printf("created '%s\\%s'\n", folder->path, name.c_str());
    return 0;
}

int cmdRm(const std::string& lab, const std::string& path, const Common& c) {
    PcSession pc(lab, c);
    JukeboxHost host(pc);
    FileInfo* item = host.find(path);
    // DeleteItem takes a file or a folder, and per the command's help a folder goes with all its
    // contents.
    const int r = host.plugin().DeleteItem(item);
    if (r != CZidiZizIF::RESULT_SUCCESS) throw Failure("cannot delete '" + std::string(item->path) + "': " + answer(r));
    std::printf("deleted '%s'\n", item->path);
    return 0;
}

int cmdName(const std::string& lab, const std::vector<std::string>& fields, const Common& c) {
    PcSession pc(lab, c);
    JukeboxHost host(pc);
    const char* name = nullptr;
    // The three fields go to the plug-in unchanged in the order given, unlike send --tags, which
    // passes title, album and artist.
    const int r = host.plugin().MakeDeviceFileName(fields[0].c_str(), fields[1].c_str(), fields[2].c_str(), &name);
    if (r != CZidiZizIF::RESULT_SUCCESS || !name) throw Failure("the plug-in made no name: " + answer(r));
    std::printf("%s\n", name);
    return 0;
}

int cmdFormat(const std::string& lab, const std::string& drive, const Common& c) {
    PcSession pc(lab, c);
    JukeboxHost host(pc);
    // "e:" passes normalPath and yields 'e'; an empty drive passes 0, meaning the first player's
    // storage.
    StorageInfo* storage = host.storage(drive.empty() ? 0 : normalPath(drive)[0]);
    const std::size_t before = machine::Processes::of(pc.machine()).all().size();
    const int r = host.plugin().FormatStorage(storage);
    // The number of processes the machine lists is compared before and after, e.g. 5 then 6 gives
    // started 1, which is taken to mean the formatter ran.
    const std::size_t started = machine::Processes::of(pc.machine()).all().size() - before;
    // A failing result throws before any process count is reported.
    if (r != CZidiZizIF::RESULT_SUCCESS)
        throw Failure("cannot format " + std::string(storage->name) + ": " + answer(r));
    if (started)
        std::printf("the formatter ran for %s and ended\n", storage->name);
    else
        std::printf(
            "the plug-in could not start the formatter for %s (hvmp3format.exe is not on this PC); nothing "
            "was changed\n",
            storage->name);
    return 0;
}

}  // namespace

// Option values live in shared_ptrs that the callbacks copy, so they outlive this function; common
// and result are captured by reference and must outlive parsing. Exactly one sub-command is
// required.
void addJukeboxCommand(CLI::App& app, Common& common, int& result) {
    auto* juke = app.add_subcommand(
        "jukebox",
        "a jukebox program on the lab's PC: it loads the plug-in JukeLink from the install folder and sends music "
        "to the player through it");
    auto lab = std::make_shared<std::string>();
    juke->add_option("LAB", *lab, "the lab folder")->required();
    juke->require_subcommand(1);
    juke->footer(
        "Paths on the player are Windows paths such as 'E:\\music' (quote them for the shell). The plug-in lists "
        "names in lower case, only files ending in .mp3, and folders down to three levels.");
    auto jsonFlag = [&common](CLI::App* cmd) { cmd->add_flag("--json", common.json, "print one JSON object"); };

    auto* devices = juke->add_subcommand("devices", "the players the plug-in finds, with their storage's space");
    jsonFlag(devices);
    devices->callback([lab, &common, &result] { result = cmdDevices(*lab, common); });

    // The same path storage serves ls and rm; only one sub-command runs per invocation.
    auto path = std::make_shared<std::string>();
    auto* ls = juke->add_subcommand("ls", "the tree of folders and MP3 files as the plug-in reports it");
    ls->add_option("PATH", *path, "a folder or file on the player; every player's whole tree when left out");
    jsonFlag(ls);
    ls->callback([lab, path, &common, &result] { result = cmdLs(*lab, *path, common); });

    auto send = std::make_shared<SendOptions>();
    auto* sendCmd = juke->add_subcommand(
        "send",
        "copy music to the player, chunk by chunk with a progress bar (Ctrl+C cancels: the file being copied is "
        "removed from the player). A FOLDER becomes a folder of the same name holding its .mp3 files and "
        "subfolders.");
    sendCmd->add_option("SOURCES", send->sources, "files and folders of this computer")->required();
    sendCmd->add_option("--to", send->to,
                        "the folder on the player, e.g. 'E:\\music' (default: the first player's root)");
    sendCmd->add_flag("--tags", send->tags,
                      "name each file on the player from its title, artist and album (\"artist title album.mp3\", "
                      "each field 16 characters)");
    sendCmd
        ->add_option("--cancel-at", send->cancelAt, "cancel the copy once it reports this many percent (for scripts)")
        ->check(CLI::Range(0, 99));
    jsonFlag(sendCmd);
    sendCmd->callback([lab, send, &common, &result] { result = cmdSend(*lab, *send, common); });

    auto folder = std::make_shared<std::string>();
    auto name = std::make_shared<std::string>();
    auto* mkdir = juke->add_subcommand("mkdir", "create a folder on the player");
    mkdir->add_option("FOLDER", *folder, "the folder to create it in, e.g. 'E:\\'")->required();
    mkdir->add_option("NAME", *name, "the new folder's name")->required();
    mkdir->callback([lab, folder, name, &common, &result] { result = cmdMkdir(*lab, *folder, *name, common); });

    auto* rm = juke->add_subcommand("rm", "delete a file, or a folder with everything in it");
    rm->add_option("PATH", *path, "the file or folder on the player")->required();
    rm->callback([lab, path, &common, &result] { result = cmdRm(*lab, *path, common); });

    auto fields = std::make_shared<std::vector<std::string>>();
    auto* nameCmd = juke->add_subcommand("name", "the file name the plug-in makes from three track fields");
    nameCmd->add_option("FIELDS", *fields, "the three fields A B C, in the order the host passes them")
        ->required()
        ->expected(3);
    nameCmd->callback([lab, fields, &common, &result] { result = cmdName(*lab, *fields, common); });

    auto drive = std::make_shared<std::string>();
    auto* format = juke->add_subcommand("format", "have the plug-in start the formatter for a player's drive and wait");
    format->add_option("DRIVE", *drive, "the player's drive, e.g. E: (default: the first player's)");
    format->callback([lab, drive, &common, &result] { result = cmdFormat(*lab, *drive, common); });
}

}  // namespace zq71
