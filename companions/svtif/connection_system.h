// The calls of the system that CConnection's setup makes (connection_posix.cpp,
// connection_win.cpp). Descriptors are given as intptr_t, -1 for none. The order of the steps,
// the time-outs and socket options, and what is reported for a failure are in connection.cpp,
// once for every system.
#pragma once

#include <cstdint>
#include <string>

struct addrinfo;

namespace svt::connection_system {

struct TcpOptions {
    int sendBuffer;           // bytes
    uint32_t keepIdleMs;      // quiet time before the first keep-alive probe
    uint32_t keepIntervalMs;  // between probes
    int keepCount;            // probes unanswered before the connection counts as lost
};

// A non-blocking socket for the address that child processes do not inherit; -1 on failure.
intptr_t NewTcpSocket(const addrinfo* address);
// Sets what the system allows of the options.
void SetTcpOptions(intptr_t socket, const TcpOptions& options);
enum class ConnectStart { kConnected, kPending, kFailed };
ConnectStart StartConnect(intptr_t socket, const addrinfo* address);
// Waits up to realMs real milliseconds for a pending connect: true when it succeeded.
bool AwaitConnected(intptr_t socket, int realMs);

// Opens a device file or serial line for reading and writing, or for writing only; non-blocking
// (overlapped on Windows) and not inherited. -1 on failure, with the system's error kept.
intptr_t OpenDevice(const std::string& path, bool forReading);
// Whether the last open failed because the device is not there, or because it refuses readers.
bool LastOpenFoundNoDevice();
bool LastOpenRefusedReading();
// The system's last error, to give back after a later call failed for a reason of its own.
unsigned long LastError();
void RestoreError(unsigned long error);
void CloseDescriptor(intptr_t fd, bool isSocket);

}  // namespace svt::connection_system
