// A device on 127.0.0.1 for the tests: listens on a port of its own choosing (or a given one),
// accepts the service's connection and reads or writes bytes on it. Its receive buffer is small,
// so a peer that stops reading soon blocks the sender.
#pragma once

#include <cstdint>
#include <string>

class TcpPeer {
  public:
    TcpPeer() = default;
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool Listen(uint16_t port = 0);
    void StopListening();
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Accepts one connection within timeoutMs; it becomes the current one. False on time-out.
    bool Accept(int timeoutMs = 5000);
    // Closes the current connection.
    void Drop();
    // Reads exactly count bytes from the current connection (empty on time-out or close).
    std::string Read(size_t count, int timeoutMs = 5000);
    // True when the current connection was closed by the other side within timeoutMs.
    bool WaitClosedByOther(int timeoutMs = 5000);
    bool Write(const std::string& bytes);

    // A socket: Winsock's SOCKET on Windows, a file descriptor elsewhere; kNoSocket is none.
#if defined(_WIN32)
    using Socket = uintptr_t;
#else
    using Socket = int;
#endif
    static constexpr Socket kNoSocket = Socket(-1);

  private:
    Socket listener_ = kNoSocket;
    Socket connection_ = kNoSocket;
    uint16_t port_ = 0;
};
