// One open transport to a device: a TCP socket, a serial line (a tty, a COM port) set to the
// port's line settings, or a device file. The descriptor (a socket or file handle on Windows) is
// non-blocking and closed with the object, so a sender that still holds the connection never
// writes to a descriptor number that was reused. The setup (which transport, the order of its
// steps, its time-outs, the power state reported for a failure) is in connection.cpp, the addresses
// of a host in address_list.h; the calls of each system are in connection_posix.cpp and
// connection_win.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "port_settings.h"

namespace svt {

class CConnection {
  public:
    // Opens the transport the settings name. On failure returns null and sets *power to the state
    // to report: off for a device that refused or did not answer, unavailable for a device file
    // or tty that is not there.
    static std::shared_ptr<CConnection> Open(const CPortSettings& settings, uint32_t* power);

    virtual ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // The descriptor, socket or handle, for CIoWait.
    intptr_t Descriptor() const { return fd_; }
    bool IsSocket() const { return isSocket_; }
    // False for a device file that could only be opened for writing (a parallel port without a
    // back channel): nothing is read from it.
    bool Readable() const { return readable_; }
    // One write of what the device takes now: bytes written, 0 when it takes nothing yet, -1 when
    // the connection failed.
    long WriteSome(const uint8_t* data, size_t length);
    // One read: bytes read, 0 when nothing is waiting, -1 when the connection ended or failed.
    long ReadSome(uint8_t* buffer, size_t capacity);
    // Waits up to realMs real milliseconds until the device takes more bytes. False on time-out.
    bool WaitWritable(int realMs) const;

    // Marks the connection dead; writers waiting on it give up at their next look.
    void MarkDead();
    bool IsDead() const { return dead_.load(); }

    // The path of the device file or serial line that a port's name names: on POSIX an absolute
    // path as it stands and a bare name (ttyS0, usb/lp0) below /dev; on Windows an absolute path
    // or a device path as it stands and a bare name (COM3, LPT1, USB001) as \\.\NAME. False for
    // a name that would reach outside the devices.
    static bool DevicePathFromName(const std::string& name, std::string* path);
    // True when the device file is there (plugged in).
    static bool DevicePresent(const std::string& path);

  private:
    CConnection(intptr_t fd, bool isSocket, bool readable)
        : fd_(fd), isSocket_(isSocket), readable_(readable) {}
    static intptr_t OpenTcp(const CPortSettings& settings);
    static intptr_t OpenSerial(const CPortSettings& settings);
    static intptr_t OpenDeviceFile(const CPortSettings& settings, bool* readable);

    const intptr_t fd_;
    const bool isSocket_;
    const bool readable_;
    std::atomic<bool> dead_{false};
};

}  // namespace svt
