// The share between processes on Windows: locks with LockFileEx, notices as loopback UDP
// datagrams to the port that each process's .peer file names.
// Winsock 2 before everything else: windows.h alone would bring the old Winsock.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <memory>

#include "device_share_system.h"
#include "io_wait.h"
#include "platform/wide.h"

namespace svt::share_system {

namespace {

std::wstring Wide(const std::string& utf8) {
    std::u16string wide = qvx::Utf8ToWide(utf8);
    return std::wstring(wide.begin(), wide.end());
}

HANDLE AsHandle(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// True while the process that wrote a .peer file runs.
bool ProcessRuns(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

sockaddr_in Loopback(u_short port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

char Separator() {
    return '\\';
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

std::string DefaultLockFolder() {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::u16string folder(reinterpret_cast<const char16_t*>(temp), length > MAX_PATH ? 0 : length);
    return qvx::WideToUtf8(folder) + "quorvex";
}

bool UsableFolder(const std::string& folder) {
    std::wstring path = Wide(folder);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

unsigned long ProcessId() {
    return GetCurrentProcessId();
}

intptr_t OpenShared(const std::string& path) {
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file);
}

void CloseShared(intptr_t file) {
    CloseHandle(AsHandle(file));
}

// The lock is on the first byte of the file.
bool LockShared(intptr_t file, bool exclusive, bool wait) {
    OVERLAPPED at = {};
    DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return LockFileEx(AsHandle(file), flags, 0, 1, 0, &at) != FALSE;
}

void UnlockShared(intptr_t file) {
    OVERLAPPED at = {};
    UnlockFileEx(AsHandle(file), 0, 1, 0, &at);
}

size_t ReadStart(const std::string& path, char* buffer, size_t capacity) {
    HANDLE file =
        CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD got = 0;
    BOOL ok = ReadFile(file, buffer, DWORD(capacity), &got, nullptr);
    CloseHandle(file);
    return ok ? size_t(got) : 0;
}

bool WriteNew(const std::string& path, const std::string& text) {
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    CloseHandle(file);
    return ok;
}

bool MoveOver(const std::string& from, const std::string& to) {
    return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

void RemoveFile(const std::string& path) {
    DeleteFileW(Wide(path).c_str());
}

// A socket bound to a port of loopback that the system chooses; the file at path names the port.
intptr_t OpenPeer(const std::string& path) {
    if (!StartSockets())
        return -1;
    SOCKET peer = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = Loopback(0);
    int size = sizeof address;
    u_long nonBlocking = 1;
    if (peer == INVALID_SOCKET || bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(peer, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ioctlsocket(peer, FIONBIO, &nonBlocking) != 0) {
        if (peer != INVALID_SOCKET)
            closesocket(peer);
        return -1;
    }
    std::string port = std::to_string(ntohs(address.sin_port));
    std::string temporary = path + "." + std::to_string(GetCurrentProcessId()) + ".new";
    if (!WriteNew(temporary, port) || !MoveOver(temporary, path)) {
        RemoveFile(temporary);
        closesocket(peer);
        return -1;
    }
    return intptr_t(peer);
}

void ClosePeer(intptr_t peer, const std::string& path) {
    closesocket(SOCKET(peer));
    RemoveFile(path);
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    struct SearchCloser {
        void operator()(HANDLE search) const { FindClose(search); }
    };
    WIN32_FIND_DATAW found;
    HANDLE first = FindFirstFileW(Wide(folder + "\\" + prefix + "*").c_str(), &found);
    if (first == INVALID_HANDLE_VALUE)
        return names;
    // Closed also when a name below runs out of memory.
    std::unique_ptr<void, SearchCloser> search(first);
    do {
        // The pattern also matches short (8.3) names; only the long name counts.
        std::string name =
            qvx::WideToUtf8(std::u16string(reinterpret_cast<const char16_t*>(found.cFileName)));
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    } while (FindNextFileW(search.get(), &found));
    return names;
}

void SendToPeer(intptr_t peer, const std::string& path, const std::string& pidText, const void* data,
                size_t size) {
    // A process that ended without cleaning up leaves its file behind.
    if (!ProcessRuns(DWORD(strtoul(pidText.c_str(), nullptr, 10)))) {
        RemoveFile(path);
        return;
    }
    char port[32] = {};
    if (ReadStart(path, port, sizeof port - 1) == 0)
        return;
    sockaddr_in address = Loopback(u_short(strtoul(port, nullptr, 10)));
    sendto(SOCKET(peer), static_cast<const char*>(data), int(size), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
}

long ReceiveFromPeer(intptr_t peer, void* buffer, size_t capacity) {
    for (;;) {
        int got = recv(SOCKET(peer), static_cast<char*>(buffer), int(capacity), 0);
        if (got >= 0)
            return got;
        // A datagram to a port nobody listens on any more comes back as a reset, one too large
        // is not ours: skip them.
        const int error = WSAGetLastError();
        if (error != WSAECONNRESET && error != WSAEMSGSIZE)
            return -1;
    }
}

}  // namespace svt::share_system
