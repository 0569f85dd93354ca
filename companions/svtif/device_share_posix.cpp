// The share between processes on POSIX: locks with flock, notices as datagrams of Unix sockets
// whose names are the .peer files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "device_share_system.h"
#include "platform/loader.h"

namespace svt::share_system {

namespace {

// Fails for a path that fills sun_path completely, since the last byte must stay the zero that
// memset put there: with the 108 bytes of Linux, 107 characters is the longest path that passes.
bool FillAddress(const std::string& path, sockaddr_un* address) {
    if (path.size() >= sizeof address->sun_path)
        return false;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

}  // namespace

char Separator() {
    return '/';
}

bool IsSeparator(char c) {
    return c == '/';
}

// Asking whether /run/quorvex is usable also tries to make it. The fallback carries the user id,
// for example /tmp/quorvex-1000, so processes of different users that fall back to it share no
// locks.
std::string DefaultLockFolder() {
    return UsableFolder("/run/quorvex")
               ? "/run/quorvex"
               : qvx::GetEnvironment("TMPDIR", "/tmp") + "/quorvex-" + std::to_string(getuid());
}

bool UsableFolder(const std::string& folder) {
    // mkdir makes only the last part of a path, which is why CDeviceShare::Open passes the parent
    // folder first.
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return false;
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}

// flock works on a descriptor opened for reading too, so a file that another user created
// (and this one may only read) still serves as the lock.
intptr_t OpenShared(const std::string& path) {
    // Close-on-exec matters here: a flock belongs to the open file, so a program started with a
    // copy of the descriptor would keep the lock held.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void CloseShared(intptr_t file) {
    close(int(file));
}

bool LockShared(intptr_t file, bool exclusive, bool wait) {
    // Two opens of the same file conflict even within one process, so two device objects there
    // exclude each other as two processes do.
    return flock(int(file), (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) == 0;
}

void UnlockShared(intptr_t file) {
    flock(int(file), LOCK_UN);
}

size_t ReadStart(const std::string& path, char* buffer, size_t capacity) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // No terminating zero is added; GetVerdict leaves room for one in a zeroed buffer.
    ssize_t got = pread(fd, buffer, capacity, 0);
    close(fd);
    return got > 0 ? size_t(got) : 0;
}

bool WriteNew(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written;
}

bool MoveOver(const std::string& from, const std::string& to) {
    // rename swaps the name atomically within one file system; ReplaceWhole keeps both names in
    // one folder.
    return rename(from.c_str(), to.c_str()) == 0;
}

void RemoveFile(const std::string& path) {
    unlink(path.c_str());
}

intptr_t OpenPeer(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, &address))
        return -1;
    int peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (peer < 0)
        return -1;
    // bind refuses a name that exists, such as a socket file left by an ended process whose id has
    // come round again.
    unlink(path.c_str());
    if (bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(peer);
        return -1;
    }
    return peer;
}

void ClosePeer(intptr_t peer, const std::string& path) {
    close(int(peer));
    unlink(path.c_str());
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    // Closed also when a name below runs out of memory.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), &closedir);
    if (listing == nullptr)
        return names;
    while (dirent* entry = readdir(listing.get())) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            names.push_back(entry->d_name);
    }
    return names;
}

void SendToPeer(intptr_t peer, const std::string& path, const std::string&, const void* data, size_t size) {
    sockaddr_un address;
    if (!FillAddress(path, &address))
        return;
    ssize_t sent = sendto(int(peer), data, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Nobody listens there any more: the process ended without cleaning up.
    if (sent < 0 && errno == ECONNREFUSED)
        unlink(path.c_str());
}

long ReceiveFromPeer(intptr_t peer, void* buffer, size_t capacity) {
    // Non-blocking, so an empty queue gives -1. A longer datagram is cut to capacity:
    // ReceiveNotice then sees 68 words and drops it unless its count says 64.
    ssize_t got = recv(int(peer), buffer, capacity, 0);
    return got < 0 ? -1 : long(got);
}

}  // namespace svt::share_system
