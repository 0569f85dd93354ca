// Transports of POSIX: TCP sockets, serial lines through termios, device files.
#include "connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "connection_system.h"

namespace svt {

namespace {

// B0 stands for a rate without a constant here; OpenSerial then falls back to 9600 baud.
speed_t BaudConstant(uint32_t rate) {
    switch (rate) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

tcflag_t ByteSizeFlag(uint32_t bits) {
    switch (bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

}  // namespace

namespace connection_system {

// Setting both flags in the socket call leaves no moment in which a child started by another
// thread could inherit the descriptor. Being non-blocking, a connect that cannot finish at once
// reports EINPROGRESS.
intptr_t NewTcpSocket(const addrinfo* address) {
    return socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  address->ai_protocol);
}

// The keep-alive times are passed in whole seconds, so 5000 ms becomes 5 and anything under 1000
// ms becomes 0. With an interval of 2 s and 3 probes, a silent peer is given up after about 5 + 3
// * 2 = 11 s. Results are ignored: a refused option leaves the socket usable.
void SetTcpOptions(intptr_t socket, const TcpOptions& options) {
    const int fd = int(socket);
    const int one = 1;
    const int idle = int(options.keepIdleMs / 1000);
    const int interval = int(options.keepIntervalMs / 1000);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &options.keepCount, sizeof options.keepCount);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.sendBuffer, sizeof options.sendBuffer);
}

ConnectStart StartConnect(intptr_t socket, const addrinfo* address) {
    if (connect(int(socket), address->ai_addr, address->ai_addrlen) == 0)
        return ConnectStart::kConnected;
    return errno == EINPROGRESS ? ConnectStart::kPending : ConnectStart::kFailed;
}

bool AwaitConnected(intptr_t socket, int realMs) {
    pollfd wait = {int(socket), POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A failed connect also ends the poll, so only a zero SO_ERROR proves that the connection
    // stands.
    return poll(&wait, 1, realMs) > 0 && getsockopt(int(socket), SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
           error == 0;
}

intptr_t OpenDevice(const std::string& path, bool forReading) {
    // O_NOCTTY keeps a tty from becoming the process's controlling terminal, and O_NONBLOCK keeps
    // the open from waiting for a carrier signal.
    return open(path.c_str(), (forReading ? O_RDWR : O_WRONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Reads errno, so it must be asked before another call can change it.
bool LastOpenFoundNoDevice() {
    return errno == ENOENT || errno == ENODEV || errno == ENXIO;
}

bool LastOpenRefusedReading() {
    return errno == EACCES || errno == EINVAL || errno == EPERM;
}

unsigned long LastError() {
    return static_cast<unsigned long>(errno);
}

void RestoreError(unsigned long error) {
    errno = int(error);
}

void CloseDescriptor(intptr_t fd, bool) {
    close(int(fd));
}

}  // namespace connection_system

bool CConnection::DevicePathFromName(const std::string& name, std::string* path) {
    if (name.empty())
        return false;
    if (name[0] == '/') {
        *path = name;
        return true;
    }
    // Refuses ".." only as a whole path component: "../x", "a/../b" and "a/.." fail, while "a..b"
    // passes and becomes /dev/a..b.
    if (name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
        (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0))
        return false;
    *path = "/dev/" + name;
    return true;
}

bool CConnection::DevicePresent(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Starts from the line's current settings, makes them raw, then clears and sets each field the
// port configures, so nothing an earlier user left in those fields survives.
intptr_t CConnection::OpenSerial(const CPortSettings& settings) {
    int fd = int(connection_system::OpenDevice(settings.devicePath, true));
    if (fd < 0)
        return -1;
    termios line = {};
    if (tcgetattr(fd, &line) != 0) {
        // close may overwrite errno, which CConnection::Open still reads to choose the power
        // state.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    cfmakeraw(&line);
    speed_t speed = BaudConstant(settings.baudRate);
    if (speed == B0)
        speed = B9600;
    cfsetispeed(&line, speed);
    cfsetospeed(&line, speed);
    line.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
    // enables the receiver.
    line.c_cflag |= ByteSizeFlag(settings.byteSize) | CLOCAL | CREAD;
    // 1 is odd, 2 even, 3 mark and 4 space; CMSPAR turns odd into mark and even into space. Other
    // values mean no parity.
    switch (settings.parity) {
        case 1:
            line.c_cflag |= PARENB | PARODD;
            break;
        case 2:
            line.c_cflag |= PARENB;
            break;
        case 3:
            line.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case 4:
            line.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (settings.stopBits == 2)
        line.c_cflag |= CSTOPB;
    line.c_iflag &= ~(IXON | IXOFF | IXANY);
    // 2 selects RTS/CTS, 1 selects XON/XOFF, and other values leave flow control off.
    if (settings.flowControl == 2)
        line.c_cflag |= CRTSCTS;
    else if (settings.flowControl == 1)
        line.c_iflag |= IXON | IXOFF;
    // With both at zero a read returns at once, giving 0 when no byte is waiting; ReadSome relies
    // on this for serial lines.
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

long CConnection::WriteSome(const uint8_t* data, size_t length) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; this way it fails and returns -1.
    ssize_t written = isSocket_ ? send(int(fd_), data, length, MSG_NOSIGNAL) : write(int(fd_), data, length);
    if (written >= 0)
        return long(written);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

long CConnection::ReadSome(uint8_t* buffer, size_t capacity) {
    ssize_t got = read(int(fd_), buffer, capacity);
    if (got > 0)
        return long(got);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // A tty or device file reports "nothing" as 0; only a socket's 0 means the peer closed.
    if (got == 0 && !isSocket_)
        return 0;
    return -1;
}

bool CConnection::WaitWritable(int realMs) const {
    pollfd wait = {int(fd_), POLLOUT, 0};
    // An error or hang-up also makes poll return above zero, so true can mean that the next
    // WriteSome fails. An interrupted poll counts as a time-out.
    return poll(&wait, 1, realMs) > 0;
}

void CConnection::MarkDead() {
    // Set before the shutdown, so a thread that the shutdown wakes already finds the connection
    // dead. The descriptor itself stays open until the destructor.
    dead_.store(true);
    if (isSocket_)
        shutdown(int(fd_), SHUT_RDWR);
}

}  // namespace svt
