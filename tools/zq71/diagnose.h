// zq71 device LAB diagnose: the player's state read without writing anything,
// and in one sentence what is wrong and which command fixes it. The same advice
// ends every failed command that leaves the player needing a person's hand.
#pragma once
#include <string>
#include <vector>

#include "tools/zq71/commands.h"

namespace zq71 {

struct FileVersions {
    std::string role;                // "Player", "Boot Manager", ...
    std::string onPlayer, inFolder;  // "2.011", or empty when there is none
};

struct Diagnosis {
    // The player as hardware.
    std::string mode, battery, bootState;
    bool powered = true;
    std::uint32_t deviceCodeVersion = 0;
    // Through the device library.
    bool answered = false;  // the library reached the player
    std::string deviceStatus, fileStatus;
    std::vector<FileVersions> files;
    // The FAT volume as the flash holds it.
    bool volume = false, volumeClean = false;
    std::string fileSystem, volumeProblem;
    // The PC's view.
    std::string link;
    bool plugged = false;
    char letter = 0;
    std::string diskProblem;  // why the player does not come up as a disk of the PC
    // The verdict: empty `problem` when the player is ready for every job.
    std::string problem;
    std::vector<std::string> fix;  // the commands that fix it, in order
    std::string note;              // what the fix costs, e.g. "erases the player"

    bool ready() const { return problem.empty(); }
    // One sentence: the problem and its fix, or what makes the player ready.
    std::string sentence() const;
};

// Reads the lab's state; nothing in the lab is written.
Diagnosis diagnose(const std::string& lab, const Common& c);
int cmdDeviceDiagnose(const std::string& lab, const Common& c);
// After a failed command on a lab: prints the diagnosis's sentence to standard
// error when the player needs a person's hand. Never throws.
void adviseAfterFailure(const std::string& lab, const Common& c);

}  // namespace zq71
