#include "tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TcpPeer::~TcpPeer() {
    Drop();
    StopListening();
}

bool TcpPeer::Listen(uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return false;
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int small = 4096;  // inherited by accepted connections
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
        StopListening();
        return false;
    }
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    return true;
}

void TcpPeer::StopListening() {
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

bool TcpPeer::Accept(int timeoutMs) {
    pollfd wait = {listener_, POLLIN, 0};
    if (listener_ < 0 || poll(&wait, 1, timeoutMs) <= 0)
        return false;
    int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0)
        return false;
    Drop();
    connection_ = accepted;
    return true;
}

void TcpPeer::Drop() {
    if (connection_ >= 0)
        close(connection_);
    connection_ = -1;
}

std::string TcpPeer::Read(size_t count, int timeoutMs) {
    std::string bytes;
    while (bytes.size() < count) {
        pollfd wait = {connection_, POLLIN, 0};
        if (connection_ < 0 || poll(&wait, 1, timeoutMs) <= 0)
            return {};
        char buffer[65536];
        size_t want = count - bytes.size() < sizeof buffer ? count - bytes.size() : sizeof buffer;
        ssize_t got = read(connection_, buffer, want);
        if (got <= 0)
            return {};
        bytes.append(buffer, size_t(got));
    }
    return bytes;
}

bool TcpPeer::WaitClosedByOther(int timeoutMs) {
    for (;;) {
        pollfd wait = {connection_, POLLIN, 0};
        if (connection_ < 0 || poll(&wait, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        ssize_t got = read(connection_, buffer, sizeof buffer);
        if (got <= 0)
            return true;
    }
}

bool TcpPeer::Write(const std::string& bytes) {
    return connection_ >= 0 &&
           send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}
