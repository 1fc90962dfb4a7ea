/*
 * Runs the external FAT tools and turns their output into results a test can check, with helpers
 * for temporary folders and sparse image files. Every tool call goes through run, which resolves
 * the program with findTool, builds the argument and environment arrays, starts it with
 * posix_spawn and collects its combined output through one pipe. fsckFat and mdir force the plain
 * C locale through kPlainLocale so their messages come out untranslated. judgeFsck reads
 * fsck.fat's output line by line, so checkVolume is just fsckFat followed by judgeFsck.
 */
#include "tests/support/fattools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace fat {

namespace {

// fsck.fat lives in sbin, which is often missing from a user's PATH.
std::optional<std::string> findTool(const std::string& name) {
    // A name containing a slash is used as a path as it stands: it is checked for execute
    // permission and never searched for.
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return name;
        return std::nullopt;
    }
    // PATH entries come first, with empty entries skipped, and the four fixed folders are appended
    // after them. A folder listed twice only costs one more access call.
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        for (std::string dir; std::getline(list, dir, ':');)
            if (!dir.empty()) dirs.push_back(dir);
    }
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(dir);
    for (const std::string& dir : dirs) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The current environment with `overrides` ("NAME=value") put in place of any
// variable of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string variable(*entry);
        bool replaced = false;
        for (const std::string& o : overrides)
            if (variable.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
        if (!replaced) env.push_back(std::move(variable));
    }
    // The overrides are appended after the filtered list, so each overridden name appears exactly
    // once.
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// The pointers point into the strings' own storage, so `strings` must outlive the result and stay
// unchanged while it is used. The trailing nullptr ends the array as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Runs `tool` with `args` (not through a shell), stdin from /dev/null, stdout and
// stderr into one pipe; returns the exit status and everything written.
ToolResult run(const std::string& tool, std::vector<std::string> args, const std::vector<std::string>& envOverrides) {
    const std::optional<std::string> program = findTool(tool);
    if (!program) return {-1, tool + ": not found"};

    int pipeFds[2];
    // Close-on-exec from the start: only the tool's stdout and stderr may hold the write
    // end, or the read below would wait past the tool's end for a copy that a child
    // started meanwhile by another thread inherited.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {-1, tool + ": pipe: " + std::strerror(errno)};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);

    // argv[0] becomes the resolved path rather than the bare name.
    args.insert(args.begin(), *program);
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env = environmentWith(envOverrides);
    std::vector<char*> envp = pointers(env);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawnError != 0) {
        ::close(pipeFds[0]);
        return {-1, *program + ": cannot start: " + std::strerror(spawnError)};
    }

    ToolResult result{-1, {}};
    char buffer[4096];
    for (;;) {
        // Reads until end of file. An interrupted read is retried, and any other error stops the
        // loop, keeping what was read so far.
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, std::size_t(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);

    int waitStatus = 0;
    // A status that is neither a normal exit nor a signal leaves -1. A tool killed by signal 9
    // gives 128 + 9 = 137.
    while (::waitpid(pid, &waitStatus, 0) < 0)
        if (errno != EINTR) return {-1, result.output + "\nwaitpid: " + std::strerror(errno)};
    if (WIFEXITED(waitStatus))
        result.status = WEXITSTATUS(waitStatus);
    else if (WIFSIGNALED(waitStatus))
        result.status = 128 + WTERMSIG(waitStatus);
    return result;
}

// Tool messages in their untranslated form, whatever the user's locale.
const std::vector<std::string> kPlainLocale{"LC_ALL=C"};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::stringstream in(text);
    // getline drops each newline, and a last line without one is still kept.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

ToolResult runTool(const std::string& tool, std::vector<std::string> args, const std::vector<std::string>& env) {
    return run(tool, std::move(args), env);
}

bool toolsAvailable() { return findTool("fsck.fat").has_value() && findTool("mdir").has_value(); }

ToolResult fsckFat(const std::string& imagePath) { return run("fsck.fat", {"-n", imagePath}, kPlainLocale); }

ToolResult mdir(const std::string& imagePath, std::uint64_t offsetBytes) {
    std::vector<std::string> env = kPlainLocale;
    env.emplace_back("MTOOLS_SKIP_CHECK=1");
    // The image argument carries the byte offset after "@@". For a volume at sector 32 it becomes
    // "<image>@@16384", and "::" names that drive's root.
    return run("mdir", {"-i", imagePath + "@@" + std::to_string(offsetBytes), "::"}, env);
}

FsckVerdict judgeFsck(const ToolResult& result) {
    static const std::regex banner(R"(^fsck\.fat \d+\.\d+.*)");
    static const std::regex summary(R"(^.*: (\d+) files, (\d+)/(\d+) clusters$)");
    static const std::string labelComplaint = "Label '' stored in boot sector is not valid.";
    static const std::string labelAction = "  Auto-removing label from boot sector.";

    FsckVerdict verdict;
    verdict.output = result.output;
    const std::vector<std::string> all = lines(result.output);
    bool labelSeen = false;
    bool summarySeen = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& line = all[i];
        std::smatch match;
        if (blank(line) || std::regex_match(line, banner) || line == "Leaving filesystem unchanged.") continue;
        // The label complaint is forgiven only when the action line follows it directly. ++i skips
        // that action line, and either line on its own falls through and is counted as a
        // complaint.
        if (line == labelComplaint && i + 1 < all.size() && all[i + 1] == labelAction) {
            labelSeen = true;
            ++i;
            continue;
        }
        if (std::regex_match(line, match, summary)) {
            summarySeen = true;
            // The summary regex admits only digit groups here, so stoul gets well-formed numbers.
            verdict.files = std::uint32_t(std::stoul(match[1]));
            verdict.usedClusters = std::uint32_t(std::stoul(match[2]));
            verdict.clusters = std::uint32_t(std::stoul(match[3]));
            continue;
        }
        verdict.complaints.push_back(line);
    }
    // Output without a summary line is not clean even when the status is 0.
    if (!summarySeen) verdict.complaints.push_back("(no summary line: fsck.fat did not finish its check)");
    // Status 1 counts as explained only with the label pair. Status 1 without it adds "(exit
    // status 1)" to the complaints.
    const bool statusExplained = result.status == 0 || (result.status == 1 && labelSeen);
    if (!statusExplained) verdict.complaints.push_back("(exit status " + std::to_string(result.status) + ")");
    verdict.clean = verdict.complaints.empty();
    return verdict;
}

FsckVerdict checkVolume(const std::string& imagePath) { return judgeFsck(fsckFat(imagePath)); }

std::string tempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp fills in the XXXXXX in place, so
    // pattern ends up holding the created folder's path.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zq-fat-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder from " + pattern + ": " + std::strerror(errno));
    return pattern;
}

ScopedTempDir::~ScopedTempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ignored);
}

SparseImage::SparseImage(const std::string& path, std::uint64_t sizeBytes) : path_(path), size_(sizeBytes) {
    // O_TRUNC empties any existing file, and ftruncate then extends it with holes that read as
    // zero.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error(path + ": cannot create: " + std::strerror(errno));
    if (::ftruncate(fd_, off_t(sizeBytes)) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(path + ": cannot size to " + std::to_string(sizeBytes) +
                                 " bytes: " + std::strerror(error));
    }
}

SparseImage::~SparseImage() {
    if (fd_ >= 0) ::close(fd_);
}

void SparseImage::write(std::uint64_t offsetBytes, std::span<const std::uint8_t> bytes) {
    // The bounds test subtracts rather than adds, so offset + size cannot overflow, and offset is
    // checked first so the subtraction cannot wrap. With a 4096-byte image, 200 bytes at offset
    // 4000 gives 200 > 96, so it throws.
    if (offsetBytes > size_ || bytes.size() > size_ - offsetBytes)
        throw std::out_of_range(path_ + ": write of " + std::to_string(bytes.size()) + " bytes at " +
                                std::to_string(offsetBytes) + " runs past the image's " + std::to_string(size_) +
                                " bytes");
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pwrite may write less than it was asked to, so each pass resumes at offset + done. A
        // zero-byte write counts as a failure so the loop cannot spin forever.
        const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(offsetBytes + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0)
            throw std::runtime_error(path_ + ": write at " + std::to_string(offsetBytes + done) +
                                     " failed: " + std::strerror(errno));
        done += std::size_t(wrote);
    }
}

}  // namespace fat
