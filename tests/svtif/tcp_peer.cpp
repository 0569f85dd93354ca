/*
 * Plays the device end of a TCP connection over blocking sockets, hiding the Winsock and POSIX
 * differences behind a few helpers. Listen opens the loopback listener, Accept takes a connection
 * from it, and Read, Write and WaitClosedByOther work on that connection alone. Listener and
 * connection close independently, so a connection outlives StopListening.
 */
#include "tcp_peer.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// The few calls that differ between Winsock and POSIX sockets.
namespace {

#if defined(_WIN32)
using PollEntry = WSAPOLLFD;
using SocketLength = int;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed connection
int PollOne(PollEntry* entry, int timeoutMs) {
    return WSAPoll(entry, 1, timeoutMs);
}
void CloseSocket(TcpPeer::Socket s) {
    closesocket(s);
}
TcpPeer::Socket NewSocket() {
    // Winsock is started once for the process, before its first socket.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? socket(AF_INET, SOCK_STREAM, 0) : TcpPeer::kNoSocket;
}
TcpPeer::Socket AcceptOne(TcpPeer::Socket listener) {
    return accept(listener, nullptr, nullptr);
}
#else
using PollEntry = pollfd;
using SocketLength = socklen_t;
// Without this flag, a send to a connection closed by the other side raises SIGPIPE, which by
// default ends the process.
constexpr int kNoSignal = MSG_NOSIGNAL;
int PollOne(PollEntry* entry, int timeoutMs) {
    return poll(entry, 1, timeoutMs);
}
void CloseSocket(TcpPeer::Socket s) {
    close(s);
}
TcpPeer::Socket NewSocket() {
    // Close-on-exec keeps the socket out of programs the process starts; an inherited copy would
    // hold the connection open after Drop.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
TcpPeer::Socket AcceptOne(TcpPeer::Socket listener) {
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

}  // namespace

TcpPeer::~TcpPeer() {
    Drop();
    StopListening();
}

bool TcpPeer::Listen(uint16_t port) {
    listener_ = NewSocket();
    if (listener_ == kNoSocket)
        return false;
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    int small = 4096;  // inherited by accepted connections
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
        StopListening();
        return false;
    }
    // With port 0 the system picks a free port at bind, so the real number is read back here. It
    // stays in port_ after StopListening.
    SocketLength size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    return true;
}

void TcpPeer::StopListening() {
    if (listener_ != kNoSocket)
        CloseSocket(listener_);
    listener_ = kNoSocket;
}

bool TcpPeer::Accept(int timeoutMs) {
    PollEntry wait = {listener_, POLLIN, 0};
    if (listener_ == kNoSocket || PollOne(&wait, timeoutMs) <= 0)
        return false;
    const Socket accepted = AcceptOne(listener_);
    if (accepted == kNoSocket)
        return false;
    // The old connection goes only once a new one is in hand, so a time-out leaves it usable.
    Drop();
    connection_ = accepted;
    return true;
}

void TcpPeer::Drop() {
    if (connection_ != kNoSocket)
        CloseSocket(connection_);
    connection_ = kNoSocket;
}

// The time-out applies to each wait, not to the whole read. Bytes already received are discarded
// on failure.
std::string TcpPeer::Read(size_t count, int timeoutMs) {
    std::string bytes;
    while (bytes.size() < count) {
        PollEntry wait = {connection_, POLLIN, 0};
        if (connection_ == kNoSocket || PollOne(&wait, timeoutMs) <= 0)
            return {};
        char buffer[65536];
        // Never asks for more than is missing, so later bytes stay in the socket: for 70000, at
        // most 65536 first, then 4464 if that came in full.
        size_t want = count - bytes.size() < sizeof buffer ? count - bytes.size() : sizeof buffer;
        const int got = int(recv(connection_, buffer, int(want), 0));
        if (got <= 0)
            return {};
        bytes.append(buffer, size_t(got));
    }
    return bytes;
}

// Unread data hides the close, so it is drained and thrown away; each chunk restarts the time-out.
// A receive error also counts as closed.
bool TcpPeer::WaitClosedByOther(int timeoutMs) {
    for (;;) {
        PollEntry wait = {connection_, POLLIN, 0};
        if (connection_ == kNoSocket || PollOne(&wait, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        const int got = int(recv(connection_, buffer, sizeof buffer, 0));
        if (got <= 0)
            return true;
    }
}

bool TcpPeer::Write(const std::string& bytes) {
    return connection_ != kNoSocket &&
           send(connection_, bytes.data(), int(bytes.size()), kNoSignal) == int(bytes.size());
}
