// CreateProcessA and friends over the machine's process table.
#include "platform/win32/processes.h"

#include "platform/machine/machine.h"
#include "platform/machine/process.h"
#include "platform/win32/module_files.h"

// The program is first the command line's first word, then, when an application name is given,
// that name wrapped in quotes and split the same way; without drive C: this name goes straight to
// the process table.
BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD, LPVOID, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA, LPPROCESS_INFORMATION info) {
    machine::Machine& m = machine::Machine::current();
    std::string program, arguments;
    machine::splitCommandLine(lpCommandLine ? lpCommandLine : "", &program, &arguments);
    if (lpApplicationName) machine::splitCommandLine(std::string("\"") + lpApplicationName + "\"", &program, nullptr);
    if (!m.driveC().empty()) {
        // The program's file on drive C: names the program that runs.
        std::string file;
        DWORD e = win32::findProgramFile(lpApplicationName ? lpApplicationName : "", lpCommandLine ? lpCommandLine : "",
                                         lpCurrentDirectory ? lpCurrentDirectory : "", &file, &arguments);
        // With drive C:, both results are replaced: arguments by the rest of the line
        // findProgramFile found, program by the file's marker; every failure except a missing
        // marker is reported as ERROR_FILE_NOT_FOUND.
        if (!e) e = win32::readModuleFile(file, &program);
        if (e) {
            SetLastError(e == ERROR_BAD_EXE_FORMAT ? e : ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    }
    auto p = machine::Processes::of(m).start(program, arguments);
    if (!p) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Both handles refer to the same done object and the thread id equals the process id.
    if (info) {
        std::unique_lock lk(m.clock().kernelLock());
        info->hProcess = m.addHandle(p->done);
        info->hThread = m.addHandle(p->done);
        info->dwProcessId = p->id;
        info->dwThreadId = p->id;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// While the thread has not finished the code reads STILL_ACTIVE (259), so a program that exits
// with 259 looks still running.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD code) {
    machine::Machine& m = machine::Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    auto t = std::dynamic_pointer_cast<machine::ThreadObject>(m.object(hProcess));
    if (!t || !code) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *code = t->finished ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetCurrentProcessId() {
    machine::Process* p = machine::currentProcess();
    return p ? p->id : 4;  // threads outside any program count as the system's
}
