/*
 * Talks to the emulator over one TCP connection in lines of text. Connect opens the socket,
 * Command writes a line and takes the next line back through ReadLine, and CommandUntilEnd goes on
 * reading after the first answer line. Bytes read beyond a newline stay in pending_ for the next
 * call, so answers are matched to commands only by their order.
 */
#include "emulator_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

EmulatorControl::~EmulatorControl() {
    if (fd_ >= 0)
        close(fd_);
}

bool EmulatorControl::Connect(const std::string& address, std::string* error) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        *error = "control address must be HOST:PORT";
        return false;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) {
        *error = "control host must be an IPv4 address";
        return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        *error = "cannot reach the emulator's control connection at " + address;
        return false;
    }
    return true;
}

// Serves buffered bytes before it touches the socket: a read that brings "a\nb\n" gives "a" now
// and "b" on the next call without a wait. The 5 seconds apply to each wait for data, not to the
// whole line; a timeout, an error or a closed connection gives "".
std::string EmulatorControl::ReadLine() {
    for (;;) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return "";
        char buffer[4096];
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return "";
        pending_.append(buffer, size_t(n));
    }
}

std::string EmulatorControl::Command(const std::string& line) {
    if (fd_ < 0)
        return "";
    std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) != ssize_t(out.size()))
        return "";
    return ReadLine();
}

std::string EmulatorControl::CommandUntilEnd(const std::string& line) {
    std::string all;
    std::string first = Command(line);
    // The "end" line is left out of the result. An empty line stops the loop too, as that is what
    // a failed read returns.
    for (std::string l = first; !l.empty() && l != "end"; l = ReadLine())
        all += l + "\n";
    return all;
}
