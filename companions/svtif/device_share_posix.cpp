#include "device_share.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/loader.h"
#include "platform/wide.h"

namespace svt {

namespace {

constexpr uint32_t kNoticeMagic = 0x53565431;  // "SVT1"
constexpr size_t kMaxNoticeValues = 64;
constexpr uint32_t kVerdictDue = 2;

bool UsableFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return false;
    return access(folder.c_str(), W_OK | X_OK) == 0;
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

bool FillAddress(const std::string& path, sockaddr_un* address) {
    if (path.size() >= sizeof address->sun_path)
        return false;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// flock works on a descriptor opened for reading too, so a file that another user created
// (and this one may only read) still serves as the lock.
int OpenShared(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

CDeviceShare::~CDeviceShare() {
    Close();
}

std::string CDeviceShare::LockFolder() {
    std::string base = qvx::GetEnvironment("QUORVEX_LOCK_DIR");
    if (base.empty())
        base = UsableFolder("/run/quorvex")
                   ? "/run/quorvex"
                   : qvx::GetEnvironment("TMPDIR", "/tmp") + "/quorvex-" + std::to_string(getuid());
    // Device names are names within one port store: the same name in another store (chosen
    // with QUORVEX_PORT_STORE) is another device with locks of its own.
    std::string store = qvx::GetEnvironment("QUORVEX_PORT_STORE");
    if (store.empty())
        return base;
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : store)
        hash = (hash ^ c) * 1099511628211ull;
    char suffix[32];
    snprintf(suffix, sizeof suffix, "/store-%016llx", static_cast<unsigned long long>(hash));
    return base + suffix;
}

bool CDeviceShare::Open(const std::u16string& device) {
    Close();
    folder_ = LockFolder();
    size_t parent = folder_.rfind('/');
    if (parent != std::string::npos && parent > 0)
        UsableFolder(folder_.substr(0, parent));
    if (!UsableFolder(folder_))
        return false;
    baseName_ = folder_ + "/" + EscapedName(device);
    lockFd_ = OpenShared(baseName_ + ".lock");
    usersFd_ = OpenShared(baseName_ + ".users");
    if (lockFd_ < 0 || usersFd_ < 0) {
        Close();
        baseName_.clear();
        return false;
    }
    if (flock(int(usersFd_), LOCK_EX | LOCK_NB) == 0)
        SetVerdict(kVerdictDue);
    flock(int(usersFd_), LOCK_SH);

    peerFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Unique per device object: a device that is still stopping must not remove the socket of
    // the one that replaced it.
    static std::atomic<unsigned> sequence{0};
    peerPath_ = baseName_ + "." + std::to_string(getpid()) + "-" + std::to_string(++sequence) + ".peer";
    sockaddr_un address;
    if (peerFd_ >= 0 && FillAddress(peerPath_, &address)) {
        unlink(peerPath_.c_str());
        if (bind(int(peerFd_), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(int(peerFd_));
            peerFd_ = -1;
        }
    } else if (peerFd_ >= 0) {
        close(int(peerFd_));
        peerFd_ = -1;
    }
    return true;
}

void CDeviceShare::Close() {
    if (peerFd_ >= 0) {
        close(int(peerFd_));
        unlink(peerPath_.c_str());
        peerFd_ = -1;
    }
    if (lockFd_ >= 0)
        close(int(lockFd_));
    if (usersFd_ >= 0)
        close(int(usersFd_));
    lockFd_ = usersFd_ = -1;
}

bool CDeviceShare::TryLock() {
    return lockFd_ >= 0 && flock(int(lockFd_), LOCK_EX | LOCK_NB) == 0;
}

void CDeviceShare::Unlock() {
    if (lockFd_ >= 0)
        flock(int(lockFd_), LOCK_UN);
}

uint32_t CDeviceShare::GetVerdict() const {
    if (baseName_.empty())
        return memoryVerdict_;
    int fd = open((baseName_ + ".verdict").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return memoryVerdict_;
    char text[16] = {};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    if (got <= 0)
        return memoryVerdict_;
    return uint32_t(strtoul(text, nullptr, 10));
}

void CDeviceShare::SetVerdict(uint32_t verdict) {
    memoryVerdict_ = verdict;
    if (baseName_.empty())
        return;
    // Written to a new file and renamed, so a reader never sees half a number.
    std::string path = baseName_ + ".verdict";
    std::string temporary = path + "." + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    std::string text = std::to_string(verdict);
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}

void CDeviceShare::Broadcast(uint32_t kind, uint32_t code, const std::vector<uint32_t>& values) {
    if (peerFd_ < 0 || values.size() > kMaxNoticeValues)
        return;
    std::vector<uint32_t> message = {kNoticeMagic, kind, code, uint32_t(values.size())};
    message.insert(message.end(), values.begin(), values.end());
    std::string prefix = baseName_.substr(folder_.size() + 1) + ".";
    // Closed also when a name below runs out of memory.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(folder_.c_str()), &closedir);
    if (folder == nullptr)
        return;
    while (dirent* entry = readdir(folder.get())) {
        std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0 || name.size() < 5 || name.compare(name.size() - 5, 5, ".peer") != 0)
            continue;
        std::string path = folder_ + "/" + name;
        if (path == peerPath_)
            continue;
        sockaddr_un address;
        if (!FillAddress(path, &address))
            continue;
        ssize_t sent = sendto(int(peerFd_), message.data(), message.size() * sizeof(uint32_t), 0,
                              reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Nobody listens there any more: the process ended without cleaning up.
        if (sent < 0 && errno == ECONNREFUSED)
            unlink(path.c_str());
    }
}

bool CDeviceShare::ReceiveNotice(uint32_t* kind, uint32_t* code, std::vector<uint32_t>* values) {
    if (peerFd_ < 0)
        return false;
    uint32_t message[4 + kMaxNoticeValues];
    for (;;) {
        ssize_t got = recv(int(peerFd_), message, sizeof message, 0);
        if (got < 0)
            return false;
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
