// Transports of Windows: Winsock TCP, COM ports through the serial API, device files (USB and
// parallel printer-class devices). File handles are opened for overlapped I/O, so that neither a
// read nor a write ever blocks the device's threads for longer than one slice.
// Winsock 2 before everything else: windows.h alone would bring the old Winsock.
#include <winsock2.h>

#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include "connection.h"
#include "connection_system.h"
#include "platform/wide.h"

namespace svt {

namespace {

// A read or write of a file handle waits this long for the device before it reports "nothing yet".
constexpr DWORD kFileSliceMs = 20;

BYTE ParityOf(uint32_t parity) {
    switch (parity) {
        case 1:
            return ODDPARITY;
        case 2:
            return EVENPARITY;
        case 3:
            return MARKPARITY;
        case 4:
            return SPACEPARITY;
        default:
            return NOPARITY;
    }
}

bool DeviceMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DEV_NOT_EXIST ||
           error == ERROR_BAD_UNIT || error == ERROR_NOT_READY;
}

// One overlapped transfer on a file handle that waits at most one slice: bytes moved, -1 on failure.
long TransferSlice(HANDLE file, bool write, void* data, DWORD length) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr)
        return 0;
    DWORD moved = 0;
    BOOL done = write ? WriteFile(file, data, length, &moved, &overlapped)
                      : ReadFile(file, data, length, &moved, &overlapped);
    long result = 0;
    if (done) {
        result = long(moved);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, kFileSliceMs) != WAIT_OBJECT_0)
            CancelIoEx(file, &overlapped);
        // After a cancel the transfer still reports what it moved before it stopped.
        if (GetOverlappedResult(file, &overlapped, &moved, TRUE))
            result = long(moved);
        else
            result = GetLastError() == ERROR_OPERATION_ABORTED ? long(moved) : -1;
    } else {
        result = -1;
    }
    CloseHandle(overlapped.hEvent);
    return result;
}

}  // namespace

namespace connection_system {

intptr_t NewTcpSocket(const addrinfo* address) {
    SOCKET s = WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return -1;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return intptr_t(s);
}

// The number of keep-alive probes is the system's own (ten): Windows lets a program set only the
// times.
void SetTcpOptions(intptr_t socket, const TcpOptions& options) {
    const SOCKET s = SOCKET(socket);
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    tcp_keepalive keepAlive = {1, options.keepIdleMs, options.keepIntervalMs};
    DWORD ignored = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &ignored, nullptr, nullptr);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&options.sendBuffer),
               sizeof options.sendBuffer);
}

ConnectStart StartConnect(intptr_t socket, const addrinfo* address) {
    if (connect(SOCKET(socket), address->ai_addr, int(address->ai_addrlen)) == 0)
        return ConnectStart::kConnected;
    return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::kPending : ConnectStart::kFailed;
}

// A refused connect shows in WSAPoll as an error or hang-up, not always in SO_ERROR.
bool AwaitConnected(intptr_t socket, int realMs) {
    WSAPOLLFD wait = {SOCKET(socket), POLLWRNORM, 0};
    int error = 0;
    int size = sizeof error;
    return WSAPoll(&wait, 1, realMs) > 0 && (wait.revents & (POLLERR | POLLHUP)) == 0 &&
           getsockopt(SOCKET(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
           error == 0;
}

intptr_t OpenDevice(const std::string& path, bool forReading) {
    std::u16string wide = qvx::Utf8ToWide(path);
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                              forReading ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file);
}

bool LastOpenFoundNoDevice() {
    return DeviceMissing(GetLastError());
}

bool LastOpenRefusedReading() {
    return GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_INVALID_PARAMETER;
}

unsigned long LastError() {
    return GetLastError();
}

void RestoreError(unsigned long error) {
    SetLastError(DWORD(error));
}

void CloseDescriptor(intptr_t fd, bool isSocket) {
    if (isSocket)
        closesocket(SOCKET(fd));
    else
        CloseHandle(reinterpret_cast<HANDLE>(fd));
}

}  // namespace connection_system

bool CConnection::DevicePathFromName(const std::string& name, std::string* path) {
    if (name.empty() || name.find("..") != std::string::npos)
        return false;
    const bool absolute = name.rfind("\\\\", 0) == 0 || (name.size() > 2 && name[1] == ':');
    if (absolute) {
        *path = name;
        return true;
    }
    if (name.find_first_of("\\/:") != std::string::npos)
        return false;
    *path = "\\\\.\\" + name;
    return true;
}

bool CConnection::DevicePresent(const std::string& path) {
    // A device opened for no access at all tells only that it is there.
    std::u16string wide = qvx::Utf8ToWide(path);
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return !DeviceMissing(GetLastError());
    CloseHandle(file);
    return true;
}

intptr_t CConnection::OpenSerial(const CPortSettings& settings) {
    intptr_t opened = connection_system::OpenDevice(settings.devicePath, true);
    if (opened < 0)
        return -1;
    HANDLE port = reinterpret_cast<HANDLE>(opened);
    DCB line = {};
    line.DCBlength = sizeof line;
    if (!GetCommState(port, &line)) {
        DWORD saved = GetLastError();
        CloseHandle(port);
        SetLastError(saved);
        return -1;
    }
    line.BaudRate = settings.baudRate != 0 ? settings.baudRate : 9600;
    line.ByteSize = BYTE(settings.byteSize >= 5 && settings.byteSize <= 8 ? settings.byteSize : 8);
    line.Parity = ParityOf(settings.parity);
    line.fParity = line.Parity != NOPARITY;
    line.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    line.fBinary = TRUE;
    line.fOutxCtsFlow = settings.flowControl == 2;
    line.fRtsControl = settings.flowControl == 2 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    line.fOutxDsrFlow = FALSE;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fOutX = line.fInX = settings.flowControl == 1;
    line.fNull = FALSE;
    line.fAbortOnError = FALSE;
    // Reads return at once with what has arrived; writes wait for the line in slices.
    COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 0};
    if (!SetCommState(port, &line) || !SetCommTimeouts(port, &timeouts)) {
        DWORD saved = GetLastError();
        CloseHandle(port);
        SetLastError(saved);
        return -1;
    }
    return reinterpret_cast<intptr_t>(port);
}

long CConnection::WriteSome(const uint8_t* data, size_t length) {
    const DWORD chunk = length > 0x10000000 ? 0x10000000 : DWORD(length);
    if (!isSocket_)
        return TransferSlice(reinterpret_cast<HANDLE>(fd_), true, const_cast<uint8_t*>(data), chunk);
    int written = send(SOCKET(fd_), reinterpret_cast<const char*>(data), int(chunk), 0);
    if (written >= 0)
        return long(written);
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? 0 : -1;
}

long CConnection::ReadSome(uint8_t* buffer, size_t capacity) {
    const DWORD chunk = capacity > 0x10000000 ? 0x10000000 : DWORD(capacity);
    if (!isSocket_)
        return TransferSlice(reinterpret_cast<HANDLE>(fd_), false, buffer, chunk);
    int got = recv(SOCKET(fd_), reinterpret_cast<char*>(buffer), int(chunk), 0);
    if (got > 0)
        return long(got);
    if (got < 0) {
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAEINTR)
            return 0;
    }
    return -1;  // 0 from a socket: the peer closed
}

bool CConnection::WaitWritable(int realMs) const {
    if (!isSocket_) {
        // A file handle's writes wait by themselves, one slice at a time.
        return true;
    }
    WSAPOLLFD wait = {SOCKET(fd_), POLLWRNORM, 0};
    return WSAPoll(&wait, 1, realMs) > 0;
}

void CConnection::MarkDead() {
    dead_.store(true);
    if (isSocket_)
        shutdown(SOCKET(fd_), SD_BOTH);
    else
        CancelIoEx(reinterpret_cast<HANDLE>(fd_), nullptr);
}

}  // namespace svt
