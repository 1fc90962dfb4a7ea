// zq71_steps.exe: the hands of `zq71 wine --do/--script` under Wine. It starts
// the program, then answers one command line from standard input at a time
// with Win32 calls on the program's real windows, one answer line (or a
// counted block of lines) on standard output:
//
//   start COMMANDLINE        "ok PID"                       starts the program
//   exited                   "ok 0" | "ok 1 EXITCODE"
//   active                   "ok HWND BOX CAPTION" | "ok 0"  the program's top window; BOX 1 for a message box
//   controls HWND            "ok N", then N lines "HWND ID CLASS ENABLED VISIBLE CHECK POS TEXT"
//   click HWND               posts BM_CLICK (a click that opens a modal box must not hold us)
//   settext HWND TEXT        WM_SETTEXT, then EN_CHANGE to the parent
//   select HWND TEXT         CB_SELECTSTRING, then CBN_SELCHANGE to the parent
//   close HWND               posts WM_CLOSE
//   quit
//
// Window handles travel as hexadecimal numbers. Texts are the rest of the
// line. A test fixture of the bridge: never shipped.
#include <windows.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The message box's text control, as every message box carries it.
constexpr int kMessageBoxTextId = 0xFFFF;
constexpr UINT kSendTimeoutMs = 2000;

PROCESS_INFORMATION g_program{};

std::string textOf(HWND h) {
    char buffer[1024];
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(h, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG,
                             kSendTimeoutMs, &length))
        return "";
    buffer[sizeof buffer - 1] = 0;
    std::string text(buffer);
    // One line per control: line breaks become spaces.
    for (char& ch : text)
        if (ch == '\r' || ch == '\n' || ch == '\t') ch = ' ';
    return text;
}

LRESULT sendTimeout(HWND h, UINT msg, WPARAM w, LPARAM l) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(h, msg, w, l, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
    return static_cast<LRESULT>(result);
}

struct Found {
    HWND window = nullptr;
};

BOOL CALLBACK findTop(HWND h, LPARAM param) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid != g_program.dwProcessId || !IsWindowVisible(h)) return TRUE;
    reinterpret_cast<Found*>(param)->window = h;
    return FALSE;  // the first in z-order is the top one
}

BOOL CALLBACK collect(HWND h, LPARAM param) {
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(h);
    return TRUE;
}

HWND parseWindow(const std::string& text) { return reinterpret_cast<HWND>(std::strtoull(text.c_str(), nullptr, 16)); }

bool isMessageBox(HWND h) { return GetDlgItem(h, kMessageBoxTextId) != nullptr; }

void answer(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void notifyParent(HWND control, WORD code) {
    const HWND parent = GetParent(control);
    if (parent)
        PostMessageA(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code), reinterpret_cast<LPARAM>(control));
}

void command(const std::string& verb, const std::string& rest) {
    const auto space = rest.find(' ');
    const std::string first = rest.substr(0, space);
    const std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
    if (verb == "start") {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        std::vector<char> cmd(rest.begin(), rest.end());
        cmd.push_back(0);
        if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &g_program))
            return answer("error CreateProcess failed, error " + std::to_string(GetLastError()));
        return answer("ok " + std::to_string(g_program.dwProcessId));
    }
    if (verb == "exited") {
        DWORD code = 0;
        if (!g_program.hProcess || WaitForSingleObject(g_program.hProcess, 0) != WAIT_OBJECT_0) return answer("ok 0");
        GetExitCodeProcess(g_program.hProcess, &code);
        return answer("ok 1 " + std::to_string(code));
    }
    if (verb == "active") {
        Found found;
        EnumWindows(findTop, reinterpret_cast<LPARAM>(&found));
        if (!found.window) return answer("ok 0");
        char handle[32];
        std::snprintf(handle, sizeof handle, "%llx",
                      static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(found.window)));
        return answer(std::string("ok ") + handle + (isMessageBox(found.window) ? " 1 " : " 0 ") +
                      textOf(found.window));
    }
    const HWND h = parseWindow(first);
    if (!IsWindow(h)) return answer("error no window " + first);
    if (verb == "controls") {
        std::vector<HWND> children;
        EnumChildWindows(h, collect, reinterpret_cast<LPARAM>(&children));
        answer("ok " + std::to_string(children.size()));
        for (HWND c : children) {
            char cls[64] = {};
            GetClassNameA(c, cls, sizeof cls);
            const std::string klass = cls;
            const LRESULT check = klass == "Button" ? sendTimeout(c, BM_GETCHECK, 0, 0) : 0;
            const LRESULT pos = klass == PROGRESS_CLASSA ? sendTimeout(c, PBM_GETPOS, 0, 0) : 0;
            char line[160];
            std::snprintf(line, sizeof line, "%llx %d %s %d %d %d %d ",
                          static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(c)), GetDlgCtrlID(c), cls,
                          IsWindowEnabled(c) ? 1 : 0, IsWindowVisible(c) ? 1 : 0, static_cast<int>(check),
                          static_cast<int>(pos));
            answer(line + textOf(c));
        }
        return;
    }
    if (verb == "click") {
        PostMessageA(h, BM_CLICK, 0, 0);
        return answer("ok");
    }
    if (verb == "settext") {
        sendTimeout(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        notifyParent(h, EN_CHANGE);
        return answer("ok");
    }
    if (verb == "select") {
        if (sendTimeout(h, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str())) == CB_ERR)
            return answer("error no item " + text);
        notifyParent(h, CBN_SELCHANGE);
        return answer("ok");
    }
    if (verb == "close") {
        PostMessageA(h, WM_CLOSE, 0, 0);
        return answer("ok");
    }
    answer("error unknown command " + verb);
}

}  // namespace

int main() {
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        if (verb == "quit") break;
        command(verb, space == std::string::npos ? "" : line.substr(space + 1));
    }
    return 0;
}
