// What the processes that use one device share, kept as files in the lock folder
// (QUORVEX_LOCK_DIR, default /run/quorvex, else a folder below the temp folder; on Windows
// "quorvex" in the temp folder; with QUORVEX_PORT_STORE set, a subfolder of it per store):
//   <device>.lock    the port lock, held with flock (LockFileEx on Windows) by the process whose
//                    client has it
//   <device>.users   held shared by every process that has the device open; the first one resets
//                    the check verdict, since nothing is known about the device yet
//   <device>.verdict the check verdict (property 6), one decimal number
//   <device>.<pid>-<n>.peer  a datagram socket per process (and device object): notices for the
//                    clients of other processes (on Windows a file that names the loopback UDP
//                    port of the process's socket)
// What the share does is in device_share.cpp; the calls of each system are behind
// device_share_system.h (device_share_posix.cpp, device_share_win.cpp).
// The device name is written into file names with every character outside [A-Za-z0-9_-]
// escaped, so no name can reach outside the folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace svt {

class CDeviceShare {
  public:
    CDeviceShare() = default;
    virtual ~CDeviceShare();
    CDeviceShare(const CDeviceShare&) = delete;
    CDeviceShare& operator=(const CDeviceShare&) = delete;

    // Opens the files of the device. False when the lock folder cannot be used.
    bool Open(const std::u16string& device);
    void Close();

    // The lock between processes. TryLock does not wait.
    bool TryLock();
    void Unlock();

    uint32_t GetVerdict() const;
    void SetVerdict(uint32_t verdict);

    // Sends a notice (kind, code, values) to every other process that has the device open.
    void Broadcast(uint32_t kind, uint32_t code, const std::vector<uint32_t>& values);
    // The descriptor to wait on for notices from other processes, -1 without one.
    intptr_t PeerDescriptor() const { return peerFd_; }
    // Takes one waiting notice. False when none is waiting.
    bool ReceiveNotice(uint32_t* kind, uint32_t* code, std::vector<uint32_t>* values);

    static std::string LockFolder();

  private:
    std::string folder_;
    std::string baseName_;
    intptr_t lockFd_ = -1;
    intptr_t usersFd_ = -1;
    intptr_t peerFd_ = -1;
    std::string peerPath_;
    uint32_t memoryVerdict_ = 2;  // when the verdict file cannot be used
};

}  // namespace svt
