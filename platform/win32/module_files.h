// Programs and libraries as files on drive C:.
//
// A module or program file on drive C: is a small text file whose first line
// is "zq71-module NAME": NAME is the built-in module it stands for (for a
// library, the name win32::Modules::provide offers it under, such as
// "WNASPI32.DLL" or "JUKELINK.DLL"; for a program, the name it is registered
// under with machine::registerProgram, such as "HvUsbMscFormat"; for a kernel
// driver, the driver's name, such as "hvscsi"). Windows finds the file as it
// finds any module: by the path the caller gives, or by its search rules; a
// missing file fails with ERROR_MOD_NOT_FOUND (LoadLibraryA) or
// ERROR_FILE_NOT_FOUND (CreateProcessA), and a file without the marker with
// ERROR_BAD_EXE_FORMAT.
//
// A machine without drive C: (most unit tests) has no files to look at: there
// LoadLibraryA and CreateProcessA take the built-in module by its name alone.
#pragma once
#include <string>
#include <vector>

#include "platform/win32/windows.h"

namespace machine {
class Machine;
}

namespace win32 {

inline constexpr char kModuleMarker[] = "zq71-module ";

// The text of a module file standing for NAME (the marker line and a line
// saying what it is).
std::string moduleFileText(const std::string& name);

// The Windows folder of the machine's system: "C:\WINDOWS", on Windows 2000
// "C:\WINNT"; its system folder "...\system32" (NT family) or "...\SYSTEM".
std::string windowsDirectory(const machine::Machine& m);
std::string systemDirectory(const machine::Machine& m);

// Reads a module file's marker: ERROR_SUCCESS and the NAME, or the error
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ...).
DWORD readModuleFile(const std::string& path, std::string* name);

// Finds a library as LoadLibraryA does: the path when the name has a folder,
// else the system folder, (NT family) the 16-bit "system" folder, and the
// Windows folder; ".DLL" is added to a name without an extension. Returns the
// file's path, or empty.
std::string findLibraryFile(const std::string& name);

// Finds the program of a command line as CreateProcessA does: the quoted first
// word, or for an unquoted one each longer run of words up to a blank in turn
// ("C:\Program Files\x.exe E:" tries "C:\Program" first); ".exe" is added to
// a name without an extension; a name without a folder is looked for in the
// current folder (when given), the system folder and the Windows folder.
// `path` gets the file, `arguments` the rest of the line.
DWORD findProgramFile(const std::string& applicationName, const std::string& commandLine,
                      const std::string& currentDirectory, std::string* path, std::string* arguments);

}  // namespace win32
