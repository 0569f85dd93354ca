// A test program started again as a second process, with the environment as it stands, its
// standard output read back; and the dynamic loader's last error as text. POSIX: popen and
// dlerror. Windows: _popen, which runs the command through cmd.exe (Wine brings its own), and
// GetLastError; and, where a POSIX test forks, the program started again through CreateProcess.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>

namespace qvxtest {

// The full path of the running program; empty when the system does not say.
inline std::string SelfPath() {
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
#else
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
#endif
}

// Runs this program again and reads its standard output (line ends as "\n" on both systems).
// *exitCode is its exit code, -1 when it could not be started or did not end by itself.
inline std::string RunSelf(int* exitCode) {
    *exitCode = -1;
    const std::string self = SelfPath();
    if (self.empty())
        return "";
#if defined(_WIN32)
    // cmd.exe /c drops the outer pair of quotes and keeps the quoted path inside.
    FILE* child = _popen(("\"\"" + self + "\"\"").c_str(), "r");
#else
    FILE* child = popen(("'" + self + "'").c_str(), "r");
#endif
    if (child == nullptr)
        return "";
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof(line), child) != nullptr)
        output += line;
#if defined(_WIN32)
    *exitCode = _pclose(child);
#else
    const int status = pclose(child);
    *exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return output;
}

#if defined(_WIN32)
// Starts this program again with the environment as it stands and does not wait for it (where
// POSIX tests fork); null when it cannot be started. WaitSelf waits for it.
inline HANDLE StartSelf() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    std::wstring command = L"\"" + std::wstring(path, length) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

// The exit code of a process of StartSelf, which is closed; -1 when it did not end in time (it
// is ended then).
inline int WaitSelf(HANDLE child, DWORD timeoutMs) {
    int code = -1;
    DWORD exitCode = 0;
    if (WaitForSingleObject(child, timeoutMs) == WAIT_OBJECT_0 && GetExitCodeProcess(child, &exitCode))
        code = int(exitCode);
    else
        TerminateProcess(child, 1);
    CloseHandle(child);
    return code;
}
#endif

// Why the last load failed, as the loader says it.
inline std::string LoaderError() {
#if defined(_WIN32)
    return "error " + std::to_string(GetLastError());
#else
    const char* text = dlerror();
    return text != nullptr ? text : "";
#endif
}

}  // namespace qvxtest
