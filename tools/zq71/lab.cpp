/*
 * Builds, opens and saves a lab folder: registry.reg for the PC's registry, player/flash.nand for
 * the player's flash, drive_c as the PC's drive C:, pc.json for the link and plug state, and a
 * .lock file. createLab validates its options, builds everything in a scratch folder beside the
 * target and renames it into place. Session checks the folder, takes the lock, loads registry and
 * flash, and attaches the player to a Windows machine model; savePlayer and saveRegistry write
 * back through atomic file replacement. The remaining functions read files within size limits, map
 * Windows paths onto the lab, and load the install folder's firmware set.
 */
#include "tools/zq71/lab.h"
#include "devlib/params.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <random>
#include <string_view>

#include <nlohmann/json.hpp>
#include "fileio/atomic_file.h"

#include "formatter/fileset.h"
#include "fwimage/fwimage.h"
#include "installhelper/legacy_players.h"
#include "labtools/jukelink_module.h"
#include "protocol/wire.h"
#include "tools/zq71/shellext_lab.h"
#include "tools/zq71/suite.h"

namespace zq71 {

namespace {

const std::string& kParams = hvmp3::kParamsPath;
const std::string kNtVersionKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::string k9xVersionKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// The operating system is recorded where Windows itself records its version.
void writeOs(machine::Registry& reg, machine::Os os) {
    // Windows 9x versions go under the Windows key as VersionNumber and NT versions under the
    // Windows NT key as CurrentVersion; readOs reverses this mapping.
    switch (os) {
        case machine::Os::Win95: reg.setString(k9xVersionKey, "VersionNumber", "4.00.950"); break;
        case machine::Os::Win98: reg.setString(k9xVersionKey, "VersionNumber", "4.10.1998"); break;
        case machine::Os::WinMe: reg.setString(k9xVersionKey, "VersionNumber", "4.90.3000"); break;
        case machine::Os::Win2000: reg.setString(kNtVersionKey, "CurrentVersion", "5.0"); break;
        case machine::Os::WinXP: reg.setString(kNtVersionKey, "CurrentVersion", "5.1"); break;
    }
}

std::optional<machine::Os> readOs(const machine::Registry& reg) {
    auto text = [](const std::optional<machine::RegValue>& v) -> std::string {
        if (!v) return {};
        // Registry string data may carry trailing NUL terminators; they are dropped before
        // comparing.
        std::string s(v->data.begin(), v->data.end());
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    };
    // The NT key is checked first, so a registry holding both keys is read as Windows 2000 or XP.
    const std::string nt = text(reg.value(kNtVersionKey, "CurrentVersion"));
    if (nt == "5.0") return machine::Os::Win2000;
    if (nt == "5.1") return machine::Os::WinXP;
    const std::string v9x = text(reg.value(k9xVersionKey, "VersionNumber"));
    // Prefix matches: any "4.10..." build number counts as Windows 98.
    if (v9x.rfind("4.00", 0) == 0) return machine::Os::Win95;
    if (v9x.rfind("4.10", 0) == 0) return machine::Os::Win98;
    if (v9x.rfind("4.90", 0) == 0) return machine::Os::WinMe;
    return std::nullopt;
}

}  // namespace

void checkFirmwareFile(const fs::path& path, const std::vector<unsigned char>& bytes, std::uint32_t formatType,
                       std::size_t prefixLength) {
    // An empty file is refused for every format; the remaining checks apply only to format type 1,
    // the S-record format.
    if (bytes.empty()) throw Failure("firmware file '" + path.string() + "' is empty");
    if (formatType != 1) return;
    const fw::SrecReport r = fw::InspectSRecords(bytes, 0);
    if (r.firstError)
        throw Failure("firmware file '" + path.string() + "', line " + std::to_string(r.firstError->line) + ": " +
                      fw::SrecErrorText(*r.firstError));
    // records[1] holds the count of S1 records; a file of only headers and terminators carries no
    // data.
    if (r.records[1] == 0) throw Failure("firmware file '" + path.string() + "' holds no S1 data records");
    // The companion prefix is counted in 3-byte words: 6 bytes pass, 7 are refused.
    if (prefixLength % 3 != 0)
        throw Failure("companion file of '" + path.string() + "' is " + std::to_string(prefixLength) +
                      " bytes long, not a whole number of 3-byte words");
}

const char* osPersonalityKey(machine::Os os) { return machine::osName(os); }

namespace {
std::string g_hintLab = "LAB";
}

// Words of letters, digits and the listed punctuation pass unquoted; anything else is
// single-quoted with each quote written as '\'' so a shell reads it back as one word, e.g. "my
// lab" becomes 'my lab' and an empty text becomes ''.
std::string shellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("_./+-:,@%=", ch);
    });
    if (plain) return text;
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

std::string hintLab() { return g_hintLab; }
// Set when a Session opens, so advice printed later names this lab in a form that can be pasted
// into a shell.
void setHintLab(const fs::path& lab) { g_hintLab = shellWord(lab.string()); }

fs::path labPath(const std::string& text) {
    fs::path p(text);
    while (!p.empty() && !p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

std::uintmax_t checkReadableFile(const fs::path& path, std::uintmax_t limit, std::error_code* sizeError) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A status error and a missing file both read as "does not exist"; a size error is not thrown
    // here but handed back so the caller can report it after trying to open the file.
    if (ec || !fs::exists(status)) throw Failure("'" + path.string() + "' does not exist");
    if (!fs::is_regular_file(status)) throw Failure("'" + path.string() + "' is not a file");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > limit)
        throw Failure("'" + path.string() + "' is " + std::to_string(size) + " bytes, more than any firmware file (" +
                      std::to_string(limit) + ")");
    *sizeError = ec;
    return size;
}

std::vector<unsigned char> readFile(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    const std::uintmax_t size = checkReadableFile(path, limit, &ec);
    std::ifstream in(path, std::ios::binary);
    // A failure to open is reported before a size error.
    if (!in) throw Failure("cannot read '" + path.string() + "': " + std::strerror(errno));
    if (ec) throw Failure("cannot read '" + path.string() + "': " + ec.message());
    // One read of the size the file has.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw Failure("cannot read '" + path.string() + "': " + std::strerror(errno));
    // Keeps only what was read, should the file have shrunk between the size query and the read.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void writeFileAtomic(const fs::path& path, const void* data, std::size_t size) {
    std::string error;
    if (!fileio::replaceFile(path.string(), std::span(static_cast<const std::uint8_t*>(data), size), &error))
        throw Failure(error);
}

static void createLabIn(const fs::path& lab, const LabInitOptions& o);

void createLab(const fs::path& lab, const LabInitOptions& o) {
    try {
        createLabIn(lab, o);
    } catch (const fs::filesystem_error& e) {
        throw Failure("cannot create lab '" + lab.string() + "': " + e.code().message());
    }
}

static void createLabIn(const fs::path& lab, const LabInitOptions& o) {
    if (fs::exists(lab)) throw Failure("'" + lab.string() + "' already exists; choose a new folder for the lab");
    // Every option is checked before anything is written to disk.
    if (o.chip != 2600 && o.chip != 2610) throw Failure("--chip must be 2600 or 2610");
    if (o.targets != 0 && o.targets != 1 && o.targets != 2)
        throw Failure("--targets must be 1 or 2, not " + std::to_string(o.targets));
    if (o.link != "zu3diz" && o.link != "msc") throw Failure("--link must be zu3diz or msc, not '" + o.link + "'");
    if (o.sizeIndex < 3 || o.sizeIndex > 35)
        throw Failure("--size-index " + std::to_string(o.sizeIndex) + " is outside 3..35");
    auto id = sim::Nand::idForSizeIndex(o.sizeIndex);
    const auto geo = sim::Nand::geometryForId(*id);
    // Legacy rows imply a bare lab: the old player's leftovers stand in for the suite's
    // installation.
    const bool bare = o.bare || !o.legacyRows.empty();
    if (bare && o.targets)
        throw Failure(
            "--targets sets the installed driver's argument string: it needs the suite (not --bare or --legacy)");
    for (unsigned row : o.legacyRows)
        if (row >= setupaid::kLegacyPlayerCount)
            throw Failure("--legacy: row " + std::to_string(row) + " is outside the table (0.." +
                          std::to_string(setupaid::kLegacyPlayerCount - 1) + ")");
    for (std::uint32_t b : o.badBlocks)
        if (b >= geo->blocks)
            throw Failure("--bad-blocks: block " + std::to_string(b) + " is outside the flash (" +
                          std::to_string(geo->blocks) + " blocks)");

    // Build everything in a scratch folder beside the lab, then rename it into place.
    const fs::path parent = lab.has_parent_path() ? lab.parent_path() : fs::path(".");
    if (!fs::exists(parent)) throw Failure("folder '" + parent.string() + "' does not exist");
    if (!fs::is_directory(parent)) throw Failure("'" + parent.string() + "' is not a folder");
    // E.g. lab "labs/x" builds in "labs/x.tmp-4242"; the process id keeps two concurrent creations
    // apart.
    const fs::path tmp = parent / (lab.filename().string() + ".tmp-" + std::to_string(::getpid()));
    // Removes the scratch folder on every exit, including a throw; `keep` is set only after the
    // rename has moved it into place.
    struct Cleanup {
        fs::path p;
        bool keep = false;
        ~Cleanup() {
            std::error_code ec;
            if (!keep) fs::remove_all(p, ec);
        }
    } cleanup{tmp};
    fs::create_directories(tmp / "player");
    const fs::path driveC = tmp / "drive_c";
    fs::create_directories(driveC);

    // Windows as it comes, then an earlier player's leftovers or our own installation.
    machine::Registry reg;
    writeOs(reg, o.os);
    writeBareWindows(reg, driveC, o.os, o.aspi);
    for (unsigned row : o.legacyRows) writeLegacyInstallation(reg, driveC, o.os, row);
    machine::Machine scratch(machine::Clock::Mode::Virtual, o.os);
    if (!bare) {
        // The suite is installed on a scratch machine given this registry and drive C:; afterwards
        // its registry is taken back and its drive C: detached.
        scratch.registry() = reg;
        scratch.setDriveC(driveC.string());
        // So that the installation copies the jukebox plug-in and the shell extension.
        labtools::offerJukeLink(scratch);
        offerShellExtension(scratch);
        const SuiteReport report = installSuite(scratch, o.chip);
        for (const auto& step : report.steps)
            if (!step.ok)
                throw Failure("installing the suite on the lab's PC failed: " + step.step + ": " + step.detail);
        reg = scratch.registry();
        scratch.setDriveC("");
        reg.setDword(kParams, hvmp3::kReservedValue, o.reservedKb);
        // hvscsi's argument string: the number of targets it shows.
        if (o.targets)
            reg.setString("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\hvscsi\\Parameters\\Device",
                          "DriverParameter", std::to_string(o.targets));
    }

    // The chip's built-in set (the file set module fills the record); the
    // installation put its sample firmware into the install folder.
    _BinaryFilesInformation set{};
    SetDefaultBinaryFiles(o.chip == 2610 ? wire::kChipId2610 : wire::kChipId2600, &set);
    const std::string chipKey = hvmp3::ChipKey(o.chip == 2610 ? wire::kChipId2610 : wire::kChipId2600, true);
    // Values are numbered from one: file k = 0 is written as File1_Name, File1_Description and so
    // on.
    if (o.registryFileSet && !bare) {
        reg.setDword(chipKey, "NumberOfBinaryFiles", set.NumberOfBinaryFiles);
        reg.setDword(chipKey, "BootManagerFileNumber", set.BootManagerFileNumber);
        reg.setDword(chipKey, "RecoveryFileNumber", set.RecoveryFileNumber);
        reg.setDword(chipKey, "PlayerFileNumber", set.PlayerFileNumber);
    }
    for (std::uint32_t k = 0; k < set.NumberOfBinaryFiles && !bare; ++k) {
        const std::string name = set.FileName[k];
        if (o.registryFileSet) {
            const std::string d = "File" + std::to_string(k + 1);
            reg.setString(chipKey, d + "_Name", name);
            reg.setString(chipKey, d + "_Description", set.FileDescription[k]);
            // The tag is stored as a single-byte binary value.
            reg.setValue(chipKey, d + "_Tag", {machine::kRegBinary, {set.FileTag[k]}});
            reg.setDword(chipKey, d + "_FormatType", set.FileFormatType[k]);
        }
    }
    saveLabRegistry(reg, tmp / "registry.reg");
    std::string error;

    sim::PlayerConfig config;
    config.chip = o.chip;
    config.mode = o.mode;
    auto player = sim::Player::makeFresh(o.sizeIndex, o.badBlocks, config);
    if (!player->save((tmp / "player" / "flash.nand").string(), &error)) throw Failure(error);

    writePcState(tmp, PcState{o.link, false, o.aspi});

    std::error_code ec;
    // Renaming is the last step, so until it succeeds nothing exists at the lab's path and a
    // failure leaves no half-built lab.
    fs::rename(tmp, lab, ec);
    if (ec) throw Failure("cannot create '" + lab.string() + "': " + ec.message());
    cleanup.keep = true;
}

// Checks run before the lock is taken, and the lock before the flash is loaded, so a second
// command on a locked lab fails without loading its flash.
Session::Session(const fs::path& lab, bool trace, machine::Clock::Mode clock) : root_(lab) {
    setHintLab(lab);
    if (!fs::exists(lab)) throw Failure("lab '" + lab.string() + "' not found");
    if (!fs::is_directory(lab)) throw Failure("'" + lab.string() + "' is a file, not a lab folder");
    const fs::path regFile = lab / "registry.reg";
    if (!fs::exists(regFile)) throw Failure("lab '" + lab.string() + "' has no registry.reg; is it a lab folder?");
    auto reg = loadLabRegistry(regFile);
    std::string error;
    const auto os = readOs(*reg);
    if (!os) throw Failure("'" + regFile.string() + "' does not say which Windows the PC runs");
    const fs::path flash = lab / "player" / "flash.nand";
    if (!fs::exists(flash)) throw Failure("lab '" + lab.string() + "' has no player flash (player/flash.nand)");
    lock_.emplace(lab);
    auto player = sim::Player::load(flash.string(), &error);
    if (!player) throw Failure(error);
    // The flash's program and erase counts at load, against which savePlayer decides whether
    // anything changed.
    loaded_ = player->nand().counters();

    machine_ = std::make_unique<machine::Machine>(clock, *os);
    machine_->registry() = std::move(*reg);
    machine_->setDriveC((lab / "drive_c").string());
    offerShellExtension(*machine_);
    if (trace)
        machine_->setTraceSink([](const std::string& line) {
            std::fputs(line.c_str(), stderr);
            if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
        });
    player_ = std::shared_ptr<sim::Player>(std::move(player));
    usb_ = zu3diz::attach(*machine_, player_, 0);
    // On the wall clock the player takes the time its flash needs, so progress is seen to move.
    if (clock == machine::Clock::Mode::Real) usb_->setLatency(zu3diz::kPlayerLatency);
}

Session::~Session() = default;

void Session::relinkPlayer() { zu3diz::relink(*machine_, usb_); }

PcState readPcState(const fs::path& lab) {
    const fs::path file = lab / "pc.json";
    PcState state;
    if (!fs::exists(file)) return state;
    const auto bytes = readFile(file, 1 << 20);
    // Parsing without exceptions: malformed JSON comes back discarded and is reported as a damaged
    // file with the expected shape.
    const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("link") || !j["link"].is_string() ||
        (j["link"] != "zu3diz" && j["link"] != "msc") || !j.contains("plugged") || !j["plugged"].is_boolean())
        throw Failure("'" + file.string() +
                      "' is damaged: it must be {\"link\": \"zu3diz\"|\"msc\", \"plugged\": true|false}");
    state.link = j["link"].get<std::string>();
    state.plugged = j["plugged"].get<bool>();
    // "aspi" is optional; when absent, the PcState default stays.
    if (j.contains("aspi")) {
        if (!j["aspi"].is_boolean())
            throw Failure("'" + file.string() + "' is damaged: \"aspi\" must be true or false");
        state.aspi = j["aspi"].get<bool>();
    }
    return state;
}

void writePcState(const fs::path& lab, const PcState& state) {
    const std::string text =
        nlohmann::json{{"link", state.link}, {"plugged", state.plugged}, {"aspi", state.aspi}}.dump(2) + "\n";
    writeFileAtomic(lab / "pc.json", text.data(), text.size());
}

void Session::saveRegistry() { saveLabRegistry(machine_->registry(), root_ / "registry.reg"); }

void saveLabRegistry(const machine::Registry& reg, const fs::path& file) {
    // The end line is appended here and demanded by loadLabRegistry, which reports a registry file
    // without it as incomplete.
    const std::string text = reg.toRegText() + kRegistryEndLine + "\r\n";
    writeFileAtomic(file, text.data(), text.size());
}

std::optional<machine::Registry> loadLabRegistry(const fs::path& file) {
    std::string error;
    auto reg = machine::Registry::load(file.string(), &error);
    if (!reg) throw Failure(error);
    // The last line proves the file whole: a copy cut short at a line boundary
    // parses, but has lost the keys after the cut.
    const auto bytes = readFile(file, std::uintmax_t(64) << 20);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::size_t cut = text.find_last_of('\n');
    const std::string_view last = cut == std::string_view::npos ? text : text.substr(cut + 1);
    if (last != kRegistryEndLine)
        throw Failure("'" + file.string() + "' does not end with the line '" + std::string(kRegistryEndLine) +
                      "': the file is incomplete (cut short), so the PC's settings cannot be trusted (a lab made "
                      "by an older zq71 has no such line: add it at the end if the file is whole)");
    return reg;
}

LabLock::LabLock(const fs::path& lab) {
    fd_ = ::open((lab / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A non-blocking exclusive flock: a second command fails at once instead of waiting, and the
    // lock lasts until the descriptor closes in the destructor.
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw Failure("lab '" + lab.string() + "' is in use by another zq71 command");
    }
}

LabLock::~LabLock() {
    if (fd_ >= 0) ::close(fd_);
}

fs::path Session::hostPath(const std::string& windowsPath) const {
    // Only C: paths map: "C:\Program Files\x" becomes <lab>/drive_c/Program Files/x, with
    // backslashes turned into slashes and leading ones dropped.
    std::string p = windowsPath;
    if (p.size() < 2 || (p[0] != 'C' && p[0] != 'c') || p[1] != ':')
        throw Failure("'" + windowsPath + "' is not on drive C:");
    std::string rest = p.substr(2);
    for (char& c : rest)
        if (c == '\\') c = '/';
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    fs::path host = root_ / "drive_c" / rest;
    // Stay inside the lab's drive C: whatever the registry says.
    const auto norm = host.lexically_normal();
    const auto base = (root_ / "drive_c").lexically_normal();
    auto rel = norm.lexically_relative(base);
    // After normalising, a path such as "C:\..\y" has a relative part beginning with "..", which
    // would leave drive_c, and is refused.
    if (rel.empty() || *rel.begin() == "..") throw Failure("'" + windowsPath + "' leaves drive C:");
    return norm;
}

void Session::savePlayer() {
    // Reads change nothing worth rewriting a flash image of up to half a gigabyte for.
    const sim::NandCounters now = player_->nand().counters();
    // Saving is skipped only when no page was programmed or erased since loading, the flash is
    // powered and no setting changed; a power cut always forces a save.
    if (now.programs == loaded_.programs && now.erases == loaded_.erases && player_->nand().powered() &&
        !settingsChanged_)
        return;
    std::string error;
    if (!player_->save((root_ / "player" / "flash.nand").string(), &error)) throw Failure(error);
}

void loadFirmwareSet(Session& s, unsigned long chipId, FirmwareSet* set) {
    // When the chip's file set cannot be loaded and its key is absent, the code goes on with the
    // record as the call left it; a key that exists but fails to load is an error.
    if (!LoadBinaryFilesInformation(chipId, &set->files)) {
        // A missing chip subkey means the built-in set; a subkey with a missing or bad value is an error.
        const std::string key = hvmp3::ChipKey(chipId, true);
        if (s.machine().registry().keyExists(key))
            throw Failure("'" + (s.root() / "registry.reg").string() + "': the file set under [" + key +
                          "] is incomplete or has a value of the wrong size (NumberOfBinaryFiles, File%d_Name, "
                          "File%d_Description, File%d_Tag of one byte, File%d_FormatType, BootManagerFileNumber, "
                          "RecoveryFileNumber, PlayerFileNumber)");
    }
    char folder[260];
    if (!ReadInstallFolder(folder, sizeof folder))
        throw Failure("the registry names no \"Install Folder\" under the Params key");
    const std::uint32_t n = set->files.NumberOfBinaryFiles;
    // The count is bounded before any vector is sized from it.
    if (n == 0 || n > kMaxBinaryFiles) throw Failure("the firmware file set lists " + std::to_string(n) + " files");
    set->contents.resize(n);
    set->prefixes.resize(n);
    // data and prefix point into contents and prefixes, which are sized first and not changed
    // afterwards, so the pointers hold for as long as the set is left unchanged.
    set->data.assign(n, nullptr);
    set->prefix.assign(n, nullptr);
    set->dataSize.assign(n, 0);
    set->prefixSize.assign(n, 0);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::string win = std::string(folder) + "\\" + set->files.FileName[k];
        const fs::path host = s.hostPath(win);
        if (!fs::exists(host)) throw Failure("firmware file '" + win + "' is missing (" + host.string() + ")");
        set->contents[k] = readFile(host);
        set->data[k] = set->contents[k].data();
        set->dataSize[k] = set->contents[k].size();
        fs::path ppd = host;
        // An optional companion file beside each firmware file with the extension ".ppd"; when
        // absent, prefix stays null with size 0.
        ppd.replace_extension(".ppd");
        if (fs::exists(ppd)) {
            set->prefixes[k] = readFile(ppd);
            set->prefix[k] = set->prefixes[k].data();
            set->prefixSize[k] = set->prefixes[k].size();
        }
        // Checked after the companion is read, so its length is part of the check.
        checkFirmwareFile(host, set->contents[k], set->files.FileFormatType[k], set->prefixes[k].size());
    }
}

}  // namespace zq71
