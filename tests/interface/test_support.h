// Shared pieces of the port instance and dispatcher tests: a scratch folder with its own port store,
// lock folder and trace file, a TCP peer that stands in for a network printer, and port
// registration through the port setup library.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>

#include <process.h>
#include <ws2tcpip.h>

#include "platform/win/win32.h"  // without windows.h's macros named like the platform's functions
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qvxtest {

// Must run before anything loads a companion: they read these variables once.
inline std::string PrepareScratchEnvironment(const char* name, const char* timeScale) {
    std::string dir =
        std::filesystem::temp_directory_path().string() + "/qvx-" + name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/locks");
    setenv("QUORVEX_PORT_STORE", (dir + "/ports.db").c_str(), 1);
    setenv("QUORVEX_LOCK_DIR", (dir + "/locks").c_str(), 1);
    setenv("QUORVEX_TRACE_FILE", (dir + "/trace.log").c_str(), 1);
    setenv("QUORVEX_SETTINGS_DIR", (dir + "/settings").c_str(), 1);
    if (timeScale != nullptr)
        setenv("QUORVEX_TIME_SCALE", timeScale, 1);
    if (getenv("ProgramFiles") == nullptr)
        setenv("ProgramFiles", QVX_TEST_PROGRAM_FILES, 1);
    return dir;
}

// The trace lines written so far, without the "<time> <pid> <tid> <tag> " prefix.
inline std::vector<std::string> ReadTraceLines(const std::string& dir) {
    std::vector<std::string> lines;
    std::ifstream in(dir + "/trace.log");
    std::string line;
    while (std::getline(in, line)) {
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field)
            at = line.find(' ', at == 0 ? 0 : at + 1);
        lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return lines;
}

inline size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    for (const auto& line : lines)
        count += line == text ? 1 : 0;
    return count;
}

inline bool HasLineContaining(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The few socket calls of the peer, in the terms of the system's sockets.
#if defined(_WIN32)
using PeerSocket = SOCKET;
constexpr PeerSocket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(PeerSocket s) {
    closesocket(s);
}
inline int PollSockets(WSAPOLLFD* fds, size_t count, int ms) {
    return WSAPoll(fds, ULONG(count), ms);
}
using PeerPollFd = WSAPOLLFD;
inline bool StartPeerSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
using PeerSocket = int;
constexpr PeerSocket kNoSocket = -1;
inline void CloseSocket(PeerSocket s) {
    close(s);
}
inline int PollSockets(pollfd* fds, size_t count, int ms) {
    return poll(fds, count, ms);
}
using PeerPollFd = pollfd;
inline bool StartPeerSockets() {
    return true;
}
#endif

// A printer on loopback as far as the service can tell: it accepts connections, keeps what it
// receives, and can stop listening (the device goes away) and come back on the same port.
class TcpPeer {
  public:
    TcpPeer() { Listen(0); }
    ~TcpPeer() { Stop(); }

    uint16_t Port() const { return port_; }

    void Stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        if (listener_ != kNoSocket)
            CloseSocket(listener_);
        listener_ = kNoSocket;
    }
    void Restart() { Listen(port_); }

    std::vector<uint8_t> Received() {
        std::lock_guard<std::mutex> hold(mutex_);
        return received_;
    }
    // The connections that the peer holds open right now.
    size_t Connections() const { return connections_.load(); }
    bool WaitForBytes(size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return received_.size() >= count; });
    }

  private:
    void Listen(uint16_t port) {
        StartPeerSockets();
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener_, 8);
#if defined(_WIN32)
        int length = sizeof(address);
#else
        socklen_t length = sizeof(address);
#endif
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        running_ = true;
        thread_ = std::thread([this] { Serve(); });
    }

    void Serve() {
        std::vector<PeerSocket> clients;
        while (running_) {
            std::vector<PeerPollFd> fds{{listener_, POLLIN, 0}};
            for (PeerSocket c : clients)
                fds.push_back({c, POLLIN, 0});
            if (PollSockets(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                PeerSocket c = accept(listener_, nullptr, nullptr);
                if (c != kNoSocket)
                    clients.push_back(c);
                connections_ = clients.size();
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[4096];
                const int n = int(recv(fds[i].fd, buffer, sizeof(buffer), 0));
                if (n <= 0) {
                    CloseSocket(fds[i].fd);
                    clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                    connections_ = clients.size();
                    continue;
                }
                std::lock_guard<std::mutex> hold(mutex_);
                received_.insert(received_.end(), buffer, buffer + n);
                cv_.notify_all();
            }
        }
        for (PeerSocket c : clients)
            CloseSocket(c);
        connections_ = 0;
    }

    PeerSocket listener_ = kNoSocket;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<size_t> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint8_t> received_;
};

}  // namespace qvxtest
