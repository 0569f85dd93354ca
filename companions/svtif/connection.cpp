#include "connection.h"

#include <new>

#include "address_list.h"
#include "connection_system.h"
#include "io_wait.h"
#include "platform/clock.h"
#include "quorvex/abi/svtif.h"

namespace svt {

namespace sys = connection_system;

namespace {

constexpr uint32_t kConnectTimeoutMs = 3000;
constexpr sys::TcpOptions kTcpOptions = {
    // A small send buffer keeps the count of bytes "sent" close to what the device really took,
    // and lets a cancel stop a transfer to a device that stopped reading.
    32 * 1024,
    // Keep-alive finds a device that vanished without closing the connection (power cut, cable).
    5000, 2000, 3};

intptr_t ConnectWithTimeout(const addrinfo* address) {
    intptr_t s = sys::NewTcpSocket(address);
    if (s < 0)
        return -1;
    sys::SetTcpOptions(s, kTcpOptions);
    switch (sys::StartConnect(s, address)) {
        case sys::ConnectStart::kConnected:
            return s;
        case sys::ConnectStart::kPending:
            if (sys::AwaitConnected(s, int(qvx::ScaledToRealMs(kConnectTimeoutMs))))
                return s;
            break;
        case sys::ConnectStart::kFailed:
            break;
    }
    sys::CloseDescriptor(s, true);
    return -1;
}

}  // namespace

CConnection::~CConnection() {
    sys::CloseDescriptor(fd_, isSocket_);
}

std::shared_ptr<CConnection> CConnection::Open(const CPortSettings& settings, uint32_t* power) {
    intptr_t fd = -1;
    bool isSocket = false;
    bool readable = true;
    if (settings.IsNetwork()) {
        fd = OpenTcp(settings);
        isSocket = true;
        *power = kPowerOff;
    } else {
        fd = settings.connectionType == kTypeCom ? OpenSerial(settings) : OpenDeviceFile(settings, &readable);
        *power = fd < 0 && sys::LastOpenFoundNoDevice() ? kPowerUnavailable : kPowerOff;
    }
    if (fd < 0)
        return nullptr;
    std::shared_ptr<CConnection> connection(new (std::nothrow) CConnection(fd, isSocket, readable));
    if (connection == nullptr)
        sys::CloseDescriptor(fd, isSocket);
    return connection;
}

intptr_t CConnection::OpenDeviceFile(const CPortSettings& settings, bool* readable) {
    intptr_t fd = sys::OpenDevice(settings.devicePath, true);
    if (fd >= 0 || !sys::LastOpenRefusedReading())
        return fd;
    // A device without a back channel (a parallel port) may only be opened for writing. When
    // that fails too, what is reported is why the first open failed.
    const unsigned long saved = sys::LastError();
    fd = sys::OpenDevice(settings.devicePath, false);
    if (fd < 0)
        sys::RestoreError(saved);
    else
        *readable = false;
    return fd;
}

// Every address of the host in turn, until one answers.
intptr_t CConnection::OpenTcp(const CPortSettings& settings) {
    if (!StartSockets())
        return -1;
    const CAddressList addresses(settings.host, settings.service);
    intptr_t fd = -1;
    for (const addrinfo* at = addresses.First(); at != nullptr && fd < 0; at = CAddressList::Next(at))
        fd = ConnectWithTimeout(at);
    return fd;
}

}  // namespace svt
