// The waits of a device's I/O thread: for a wake from another thread, a notice from another
// process (the device share's peer), or bytes from the device. One implementation per system
// (io_wait_posix.cpp: a pipe and poll; io_wait_win.cpp: events, with Winsock's socket events).
#pragma once

#include <cstdint>

namespace svt {

class CConnection;

// Starts the system's sockets for the process (Winsock); true on POSIX.
bool StartSockets();

class CIoWait {
  public:
    enum : uint32_t {
        kWoken = 1,     // Wake was called (and is taken by the wait that reports it)
        kPeer = 2,      // the peer has a notice waiting
        kReadable = 4,  // the connection has bytes, or an end, to read
        kClosed = 8,    // the connection failed
    };

    CIoWait() = default;
    virtual ~CIoWait();
    CIoWait(const CIoWait&) = delete;
    CIoWait& operator=(const CIoWait&) = delete;

    // False when the system gives no means to wake.
    bool Open();
    // From any thread: the next (or the running) Wait returns with kWoken.
    void Wake();
    // Waits up to realMs real milliseconds (negative: without end) for any of the above. peer is
    // the device share's descriptor (-1 for none); connection may be null or not readable.
    // Returns the flags that came true, 0 on time-out.
    uint32_t Wait(intptr_t peer, const CConnection* connection, int realMs);

  private:
    intptr_t wakeRead_ = -1;  // POSIX: the pipe's ends; Windows: the wake event
    intptr_t wakeWrite_ = -1;
    intptr_t peerEvent_ = 0;  // Windows: the socket events of the peer and the connection
    intptr_t connectionEvent_ = 0;
};

}  // namespace svt
