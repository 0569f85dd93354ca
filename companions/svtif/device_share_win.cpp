// The share between processes on Windows: locks with LockFileEx, the verdict in a file replaced
// whole, notices as loopback UDP datagrams to the port that each process's .peer file names.
// Winsock 2 before everything else: windows.h alone would bring the old Winsock.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device_share.h"
#include "io_wait.h"
#include "platform/loader.h"
#include "platform/wide.h"

namespace svt {

namespace {

constexpr uint32_t kNoticeMagic = 0x53565431;  // "SVT1"
constexpr size_t kMaxNoticeValues = 64;
constexpr uint32_t kVerdictDue = 2;

std::wstring Wide(const std::string& utf8) {
    std::u16string wide = qvx::Utf8ToWide(utf8);
    return std::wstring(wide.begin(), wide.end());
}

bool UsableFolder(const std::string& folder) {
    std::wstring path = Wide(folder);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string EscapedName(const std::u16string& device) {
    std::string name;
    for (unsigned char c : qvx::WideToUtf8(device)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            name += char(c);
        } else {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
    }
    return name;
}

HANDLE OpenShared(const std::string& path) {
    return CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE AsHandle(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// Locks the first byte of the file: exclusive or shared, waiting or not.
bool LockByte(intptr_t file, bool exclusive, bool wait) {
    OVERLAPPED at = {};
    DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return LockFileEx(AsHandle(file), flags, 0, 1, 0, &at) != FALSE;
}

void UnlockByte(intptr_t file) {
    OVERLAPPED at = {};
    UnlockFileEx(AsHandle(file), 0, 1, 0, &at);
}

bool ReadWhole(const std::string& path, std::string* text) {
    HANDLE file =
        CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char buffer[32] = {};
    DWORD got = 0;
    BOOL ok = ReadFile(file, buffer, sizeof buffer - 1, &got, nullptr);
    CloseHandle(file);
    if (!ok || got == 0)
        return false;
    text->assign(buffer, got);
    return true;
}

// Writes text to a new file and puts it in place of path, so a reader never sees half of it.
bool ReplaceWhole(const std::string& path, const std::string& text) {
    std::string temporary = path + "." + std::to_string(GetCurrentProcessId()) + ".new";
    HANDLE file = CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    CloseHandle(file);
    if (ok && MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    DeleteFileW(Wide(temporary).c_str());
    return false;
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

}  // namespace

CDeviceShare::~CDeviceShare() {
    Close();
}

std::string CDeviceShare::LockFolder() {
    std::string base = qvx::GetEnvironment("QUORVEX_LOCK_DIR");
    if (base.empty()) {
        wchar_t temp[MAX_PATH + 1];
        DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        std::u16string folder(reinterpret_cast<const char16_t*>(temp), length > MAX_PATH ? 0 : length);
        base = qvx::WideToUtf8(folder) + "quorvex";
    }
    // Device names are names within one port store: the same name in another store (chosen
    // with QUORVEX_PORT_STORE) is another device with locks of its own.
    std::string store = qvx::GetEnvironment("QUORVEX_PORT_STORE");
    if (store.empty())
        return base;
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : store)
        hash = (hash ^ c) * 1099511628211ull;
    char suffix[32];
    snprintf(suffix, sizeof suffix, "\\store-%016llx", static_cast<unsigned long long>(hash));
    return base + suffix;
}

bool CDeviceShare::Open(const std::u16string& device) {
    Close();
    folder_ = LockFolder();
    size_t parent = folder_.find_last_of("\\/");
    if (parent != std::string::npos && parent > 0)
        UsableFolder(folder_.substr(0, parent));
    if (!UsableFolder(folder_))
        return false;
    baseName_ = folder_ + "\\" + EscapedName(device);
    HANDLE lock = OpenShared(baseName_ + ".lock");
    HANDLE users = OpenShared(baseName_ + ".users");
    lockFd_ = lock == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(lock);
    usersFd_ = users == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(users);
    if (lockFd_ < 0 || usersFd_ < 0) {
        Close();
        baseName_.clear();
        return false;
    }
    // The first process to open the device finds nobody holding the users file.
    if (LockByte(usersFd_, true, false)) {
        SetVerdict(kVerdictDue);
        UnlockByte(usersFd_);
    }
    LockByte(usersFd_, false, true);

    if (!StartSockets())
        return true;
    SOCKET peer = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    u_long nonBlocking = 1;
    if (peer == INVALID_SOCKET || bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(peer, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ioctlsocket(peer, FIONBIO, &nonBlocking) != 0) {
        if (peer != INVALID_SOCKET)
            closesocket(peer);
        return true;
    }
    // Unique per device object: a device that is still stopping must not remove the file of the
    // one that replaced it.
    static std::atomic<unsigned> sequence{0};
    peerPath_ =
        baseName_ + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++sequence) + ".peer";
    if (!ReplaceWhole(peerPath_, std::to_string(ntohs(address.sin_port)))) {
        closesocket(peer);
        return true;
    }
    peerFd_ = intptr_t(peer);
    return true;
}

void CDeviceShare::Close() {
    if (peerFd_ >= 0) {
        closesocket(SOCKET(peerFd_));
        DeleteFileW(Wide(peerPath_).c_str());
        peerFd_ = -1;
    }
    if (lockFd_ >= 0)
        CloseHandle(AsHandle(lockFd_));
    if (usersFd_ >= 0)
        CloseHandle(AsHandle(usersFd_));
    lockFd_ = usersFd_ = -1;
}

bool CDeviceShare::TryLock() {
    return lockFd_ >= 0 && LockByte(lockFd_, true, false);
}

void CDeviceShare::Unlock() {
    if (lockFd_ >= 0)
        UnlockByte(lockFd_);
}

uint32_t CDeviceShare::GetVerdict() const {
    std::string text;
    if (baseName_.empty() || !ReadWhole(baseName_ + ".verdict", &text))
        return memoryVerdict_;
    return uint32_t(strtoul(text.c_str(), nullptr, 10));
}

void CDeviceShare::SetVerdict(uint32_t verdict) {
    memoryVerdict_ = verdict;
    if (!baseName_.empty())
        ReplaceWhole(baseName_ + ".verdict", std::to_string(verdict));
}

void CDeviceShare::Broadcast(uint32_t kind, uint32_t code, const std::vector<uint32_t>& values) {
    if (peerFd_ < 0 || values.size() > kMaxNoticeValues)
        return;
    std::vector<uint32_t> message = {kNoticeMagic, kind, code, uint32_t(values.size())};
    message.insert(message.end(), values.begin(), values.end());
    const std::string prefix = baseName_.substr(folder_.size() + 1) + ".";
    WIN32_FIND_DATAW found;
    // Closed also when a name below runs out of memory.
    struct SearchCloser {
        void operator()(HANDLE search) const { FindClose(search); }
    };
    HANDLE first = FindFirstFileW(Wide(baseName_ + ".*.peer").c_str(), &found);
    if (first == INVALID_HANDLE_VALUE)
        return;
    std::unique_ptr<void, SearchCloser> search(first);
    do {
        std::u16string wideName(reinterpret_cast<const char16_t*>(found.cFileName));
        std::string name = qvx::WideToUtf8(wideName);
        std::string path = folder_ + "\\" + name;
        if (name.rfind(prefix, 0) != 0 || path == peerPath_)
            continue;
        // <prefix><pid>-<n>.peer: a process that ended without cleaning up leaves its file behind.
        DWORD pid = DWORD(strtoul(name.c_str() + prefix.size(), nullptr, 10));
        if (!ProcessRuns(pid)) {
            DeleteFileW(Wide(path).c_str());
            continue;
        }
        std::string port;
        if (!ReadWhole(path, &port))
            continue;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(u_short(strtoul(port.c_str(), nullptr, 10)));
        sendto(SOCKET(peerFd_), reinterpret_cast<const char*>(message.data()),
               int(message.size() * sizeof(uint32_t)), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address);
    } while (FindNextFileW(search.get(), &found));
}

bool CDeviceShare::ReceiveNotice(uint32_t* kind, uint32_t* code, std::vector<uint32_t>* values) {
    if (peerFd_ < 0)
        return false;
    uint32_t message[4 + kMaxNoticeValues];
    for (;;) {
        int got = recv(SOCKET(peerFd_), reinterpret_cast<char*>(message), sizeof message, 0);
        if (got < 0) {
            // A datagram to a port nobody listens on any more comes back as a reset: skip it.
            if (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAEMSGSIZE)
                continue;
            return false;
        }
        size_t words = size_t(got) / sizeof(uint32_t);
        // Anything that is not a whole notice of ours is dropped.
        if (words < 4 || message[0] != kNoticeMagic || message[3] != words - 4)
            continue;
        *kind = message[1];
        *code = message[2];
        values->assign(message + 4, message + words);
        return true;
    }
}

}  // namespace svt
