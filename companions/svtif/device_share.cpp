#include "device_share.h"

#include <cstdio>
#include <cstdlib>

#include <atomic>

#include "device_share_system.h"
#include "platform/loader.h"
#include "platform/wide.h"

namespace svt {

namespace sys = share_system;

namespace {

constexpr uint32_t kNoticeMagic = 0x53565431;  // "SVT1"
constexpr size_t kMaxNoticeValues = 64;
constexpr uint32_t kVerdictDue = 2;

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

// "store-" and an FNV-1a hash of the store's name: a folder name of fixed length, whatever the
// store's path holds. The offset basis is not FNV's published one (it lacks its last digit); it
// stays, since every process of a store, of whichever build, must arrive at the same folder.
std::string StoreFolderName(const std::string& store) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : store)
        hash = (hash ^ c) * 1099511628211ull;
    char name[32];
    snprintf(name, sizeof name, "store-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Written to a new file and moved over the old one, so a reader never sees half of it.
void ReplaceWhole(const std::string& path, const std::string& text) {
    std::string temporary = path + "." + std::to_string(sys::ProcessId()) + ".new";
    if (!sys::WriteNew(temporary, text) || !sys::MoveOver(temporary, path))
        sys::RemoveFile(temporary);
}

}  // namespace

CDeviceShare::~CDeviceShare() {
    Close();
}

std::string CDeviceShare::LockFolder() {
    std::string base = qvx::GetEnvironment("QUORVEX_LOCK_DIR");
    if (base.empty())
        base = sys::DefaultLockFolder();
    // Device names are names within one port store: the same name in another store (chosen
    // with QUORVEX_PORT_STORE) is another device with locks of its own.
    std::string store = qvx::GetEnvironment("QUORVEX_PORT_STORE");
    if (store.empty())
        return base;
    return base + sys::Separator() + StoreFolderName(store);
}

bool CDeviceShare::Open(const std::u16string& device) {
    Close();
    folder_ = LockFolder();
    size_t parent = folder_.size();
    while (parent > 0 && !sys::IsSeparator(folder_[parent - 1]))
        --parent;
    if (parent > 1)
        sys::UsableFolder(folder_.substr(0, parent - 1));
    if (!sys::UsableFolder(folder_))
        return false;
    baseName_ = folder_ + sys::Separator() + EscapedName(device);
    lockFd_ = sys::OpenShared(baseName_ + ".lock");
    usersFd_ = sys::OpenShared(baseName_ + ".users");
    if (lockFd_ < 0 || usersFd_ < 0) {
        Close();
        baseName_.clear();
        return false;
    }
    // The first process to open the device finds nobody holding the users file.
    if (sys::LockShared(usersFd_, true, false)) {
        SetVerdict(kVerdictDue);
        sys::UnlockShared(usersFd_);
    }
    sys::LockShared(usersFd_, false, true);

    // Unique per device object: a device that is still stopping must not remove the peer of the
    // one that replaced it.
    static std::atomic<unsigned> sequence{0};
    peerPath_ =
        baseName_ + "." + std::to_string(sys::ProcessId()) + "-" + std::to_string(++sequence) + ".peer";
    peerFd_ = sys::OpenPeer(peerPath_);
    return true;
}

void CDeviceShare::Close() {
    if (peerFd_ >= 0) {
        sys::ClosePeer(peerFd_, peerPath_);
        peerFd_ = -1;
    }
    if (lockFd_ >= 0)
        sys::CloseShared(lockFd_);
    if (usersFd_ >= 0)
        sys::CloseShared(usersFd_);
    lockFd_ = usersFd_ = -1;
}

bool CDeviceShare::TryLock() {
    return lockFd_ >= 0 && sys::LockShared(lockFd_, true, false);
}

void CDeviceShare::Unlock() {
    if (lockFd_ >= 0)
        sys::UnlockShared(lockFd_);
}

uint32_t CDeviceShare::GetVerdict() const {
    char text[32] = {};
    if (baseName_.empty() || sys::ReadStart(baseName_ + ".verdict", text, sizeof text - 1) == 0)
        return memoryVerdict_;
    return uint32_t(strtoul(text, nullptr, 10));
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
    // <device>.<pid>-<n>.peer
    const std::string prefix = baseName_.substr(folder_.size() + 1) + ".";
    for (const std::string& name : sys::FilesStartingWith(folder_, prefix)) {
        std::string path = folder_ + sys::Separator() + name;
        if (!EndsWith(name, ".peer") || path == peerPath_)
            continue;
        sys::SendToPeer(peerFd_, path, name.substr(prefix.size()), message.data(),
                        message.size() * sizeof(uint32_t));
    }
}

bool CDeviceShare::ReceiveNotice(uint32_t* kind, uint32_t* code, std::vector<uint32_t>* values) {
    if (peerFd_ < 0)
        return false;
    uint32_t message[4 + kMaxNoticeValues];
    for (;;) {
        long got = sys::ReceiveFromPeer(peerFd_, message, sizeof message);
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
