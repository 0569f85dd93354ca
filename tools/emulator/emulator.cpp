/*
 * Runs a printer emulator as one poll loop that links device hosts, reached by TCP or a pseudo
 * terminal, with control clients that inject faults and ask for state. Start opens the endpoints
 * and prints where they are. Run then steps the device, performs what is due, writes queued output
 * and polls for input. Host bytes go to the device, whose replies return through hooks into a
 * queue per host; control lines go to HandleControl. Closed connections are marked with descriptor
 * -1 and erased at fixed points of the loop. The flags powered and restarting gate traffic both
 * ways.
 */
#include "emulator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Global because a signal handler gets no object. OnSignal writes to the second descriptor, and
// Run polls the first.
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    // write may be called from a signal handler. The pipe does not block, so a full one just loses
    // the byte, and one waiting byte is enough to end the loop.
    ssize_t ignored = write(signalPipe[1], &byte, 1);
    (void)ignored;
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void SetCloseOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Accepts the whole IPv4 block that begins with 127, the IPv6 loopback address, and IPv4 loopback
// written as a mapped IPv6 address. In the mapped form, byte 12 is the first byte of the IPv4
// address.
bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// HOST:PORT, with [v6]:PORT for IPv6 literals.
bool ResolveAddress(const std::string& text, bool allowRemote, sockaddr_storage& out, socklen_t& length,
                    std::string& error) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "bad address " + text + " (expected [HOST]:PORT)";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            error = "bad address " + text + " (expected HOST:PORT)";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Port 0 passes this test and lets the system pick a free port, which FormatAddress reads back
    // from the socket.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(port) > 65535) {
        error = "bad port in " + text;
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    // Takes the first address the resolver returned. The copy must come before freeaddrinfo, which
    // releases the list it points into.
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
    // Tests the resolved address, not the text, so a host name that resolves to another machine is
    // refused as well.
    if (!allowRemote && !IsLoopback(reinterpret_cast<const sockaddr*>(&out))) {
        error = "refusing " + text + ": not a loopback address (use --allow-remote to listen on it)";
        return false;
    }
    return true;
}

// Asks the socket instead of repeating the option text, so a port chosen by the system appears
// with its real number.
std::string FormatAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

int ListenOn(const sockaddr_storage& address, socklen_t length, std::string& error) {
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    // Lets a power cycle bind the same port again while old connections still linger in the
    // system.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Blanks are dropped wherever they stand, then digits are taken in pairs: "1B 40" and "1B40" both
// give two bytes. Empty text and an odd number of digits fail. The result is appended, so callers
// pass an empty string, and after a failure it may hold the bytes read so far.
bool ParseHex(const std::string& text, std::string& bytes) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char* end = nullptr;
        const long value = std::strtol(pair, &end, 16);
        // strtol alone would take a sign or leading white space, as in "+5"; the test of the first
        // character refuses that. The end pointer refuses a bad second digit, as in "5G".
        if (end != pair + 2 || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
            return false;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

// Nine digits at most, so stoll can't overflow, and a value in milliseconds can be multiplied by
// 1000 in 64 bits.
bool ParseCount(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

std::string HexText(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : bytes) {
        text += text.empty() ? "" : " ";
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted.push_back(c);
        }
    }
    return quoted + "\"";
}

}  // namespace

// Uses the monotonic clock, so setting the system time does not shift any of the due times that
// the loop compares.
int64_t MonotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

CEmulator::CEmulator(const EmulatorOptions& options, const EmulatedModel& model)
    : options(options), model(model) {
    CPrinterDevice::Hooks hooks;
    // A reply is addressed by session number, not by pointer, because its host may have gone by
    // then. False tells the device that nothing was queued.
    hooks.send = [this](int session, const std::string& bytes) {
        HostConnection* host = FindHost(session);
        return host != nullptr && QueueOutput(*host, bytes, false);
    };
    // The argument is an index into actions. An immediate action runs inside the device's own
    // call. A deferred one, which closes connections or resets the device, is queued for
    // RunDeferredActions, and the result true reports that it still has to run.
    hooks.fire = [this](int action) {
        if (actions[static_cast<size_t>(action)].deferred) {
            deferredActions.push_back(action);
            return true;
        }
        actions[static_cast<size_t>(action)].run();
        return false;
    };
    hooks.restart = [this]() {
        // Acted on by the loop once the current input has been taken in.
        if (!restarting) {
            restarting = true;
            // Zero means that the restart has been asked for but not begun. Run sees it, calls
            // BeginRestart, and that sets the real due time. A second request during a restart is
            // ignored.
            restartDueUs = 0;
        }
    };
    std::vector<std::string> warnings;
    const FactoryCommands factory = CFactorySettings::Load(warnings);
    if (!CCommandFramer::UsableFactoryPrefix(factory.prefix)) {
        warnings.push_back(
            "the factory mode prefix does not begin with a command prefix byte; factory "
            "mode commands are not recognised");
    }
    for (const auto& warning : warnings) {
        std::fprintf(stderr, "qvx-emulator: warning: %s\n", warning.c_str());
    }
    // Created last in this sequence, because it takes the finished hooks and the factory commands.
    // The hooks hold this object's address, so the emulator must stay where it was built.
    device = std::make_unique<CPrinterDevice>(model, paperLog, options.speed, hooks, factory);
    device->SetPageMarks(options.pageMarks);
}

CEmulator::~CEmulator() {
    for (auto& host : hosts) {
        // The terminal's host entry shares its descriptor with ptyMaster, which the next loop
        // closes. Closing it here as well would close the number twice.
        if (host.fd != ptyMaster) {
            close(host.fd);
        }
    }
    for (int fd : {deviceListener, controlListener, ptyMaster, ptySlave}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (auto& client : controls) {
        close(client.fd);
    }
}

bool CEmulator::OpenDeviceListener(std::string& error) {
    deviceListener = ListenOn(deviceAddress, deviceAddressLength, error);
    return deviceListener >= 0;
}

// Both addresses must resolve and both endpoints must open before the ready line is printed. On
// failure it returns false with a message and leaves descriptors already opened to the destructor.
bool CEmulator::Start(std::string& error) {
    if (!options.paperFile.empty() && !paperLog.OpenFile(options.paperFile)) {
        error = "cannot open the paper file " + options.paperFile;
        return false;
    }
    sockaddr_storage controlAddress{};
    socklen_t controlLength = 0;
    if (!ResolveAddress(options.control, options.allowRemote, controlAddress, controlLength, error)) {
        return false;
    }
    std::string where;
    if (options.pty) {
        ptyMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (ptyMaster < 0 || grantpt(ptyMaster) != 0 || unlockpt(ptyMaster) != 0) {
            error = std::string("cannot create a pseudo terminal: ") + std::strerror(errno);
            return false;
        }
        ptyPath = ptsname(ptyMaster);
        // Holding the other side open keeps the terminal alive between the host's opens; raw mode
        // passes every byte through unchanged.
        ptySlave = open(ptyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (ptySlave < 0 || tcgetattr(ptySlave, &raw) != 0) {
            error = "cannot open " + ptyPath;
            return false;
        }
        cfmakeraw(&raw);
        tcsetattr(ptySlave, TCSANOW, &raw);
        // A terminal that nobody reads fills up; without this, a write to it would stop the whole
        // loop.
        SetNonBlocking(ptyMaster);
        SetCloseOnExec(ptyMaster);
        where = ptyPath;
        // The terminal is session 0. CloseHost passes over it, so it stays in hosts for the whole
        // run, through power cycles too.
        hosts.push_back(HostConnection{0, ptyMaster, {}, {}});
        device->OpenSession(0);
    } else {
        if (!ResolveAddress(options.listen, options.allowRemote, deviceAddress, deviceAddressLength, error) ||
            !OpenDeviceListener(error)) {
            return false;
        }
        where = FormatAddress(deviceListener);
        // Power cycles listen again on the same port, also when port 0 was asked for.
        deviceAddressLength = sizeof deviceAddress;
        getsockname(deviceListener, reinterpret_cast<sockaddr*>(&deviceAddress), &deviceAddressLength);
    }
    controlListener = ListenOn(controlAddress, controlLength, error);
    if (controlListener < 0) {
        return false;
    }
    // Must come before the handlers are installed, because OnSignal writes to this pipe.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "pipe failed";
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A peer that has gone then shows up as an error from the write instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::printf("listening %s control %s\n", where.c_str(), FormatAddress(controlListener).c_str());
    // When standard output is a pipe it is buffered; the flush lets a waiting program read the
    // addresses straight away.
    std::fflush(stdout);
    return true;
}

// ---- device connection ---------------------------------------------------------------------------

void CEmulator::AcceptDevice() {
    const int fd = accept4(deviceListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // The connection is accepted and then closed. Left in the queue, it would keep the listener
    // readable and make poll return at once, round after round.
    if (!powered || restarting || hosts.size() >= kMaxHostConnections) {
        close(fd);
        return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A fresh number for each connection, so a late reply to a closed session can't reach the host
    // that connected after it.
    const int session = nextSession++;
    hosts.push_back(HostConnection{session, fd, {}, {}});
    device->OpenSession(session);
    ++connections;
}

// The result points into hosts, so it must not be kept across a push or an erase. A host marked
// closed is not found, even before it is erased.
CEmulator::HostConnection* CEmulator::FindHost(int session) {
    for (auto& host : hosts) {
        if (host.session == session && host.fd >= 0) {
            return &host;
        }
    }
    return nullptr;
}

void CEmulator::CloseHost(HostConnection& host) {
    if (host.fd < 0 || host.fd == ptyMaster) {
        return;
    }
    close(host.fd);
    // Marks the entry and leaves it in place, because callers are walking through hosts by
    // reference or index; Run erases it later. The mark also makes a second call return early, so
    // the session is closed once.
    host.fd = -1;
    host.output.clear();
    host.writing.clear();
    device->CloseSession(host.session);
}

void CEmulator::CloseNetworkHosts() {
    for (auto& host : hosts) {
        CloseHost(host);
    }
}

// One read per call; what does not fit in the buffer makes poll report the host again. End of
// input or a hard error closes a network host, while for the terminal CloseHost does nothing.
void CEmulator::ReadHost(HostConnection& host) {
    uint8_t buffer[65536];
    const ssize_t got = read(host.fd, buffer, sizeof buffer);
    if (got > 0) {
        // Input is still read while the power is off or a restart runs, but dropped. The terminal
        // stays open then, and its bytes must not reach the printer later.
        if (powered && !restarting) {
            device->Receive(host.session, buffer, static_cast<size_t>(got), MonotonicUs());
            // Triggers reached inside Receive may have queued a power off or a disconnect. It runs
            // here, once the device has returned from its own call.
            RunDeferredActions();
        }
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    CloseHost(host);
}

// Returns false if the host can't get the bytes: power off, restart in progress, muted or closed.
// Immediate output passes the mute setting and the delay, but not the power test.
bool CEmulator::QueueOutput(HostConnection& host, const std::string& bytes, bool immediate) {
    if (!powered || restarting || (muted && !immediate) || host.fd < 0) {
        return false;
    }
    // The delay is fixed at this moment: with delayMs at 250, the bytes fall due 250000
    // microseconds from now, and a later change of the delay does not move them.
    host.output.push_back(PendingOutput{MonotonicUs() + (immediate ? 0 : delayMs * 1000), bytes});
    return true;
}

void CEmulator::WriteHost(HostConnection& host) {
    const int64_t now = MonotonicUs();
    // Stops at the first entry that is not due, which keeps the replies in order. Immediate output
    // queued behind a delayed reply therefore waits for it.
    while (!host.output.empty() && host.output.front().dueUs <= now) {
        host.writing += host.output.front().bytes;
        host.output.pop_front();
    }
    if (host.writing.empty() || host.fd < 0) {
        return;
    }
    const bool pty = host.fd == ptyMaster;
    // The terminal is not a socket, so send would fail on it.
    const ssize_t sent = pty ? write(host.fd, host.writing.data(), host.writing.size())
                             : send(host.fd, host.writing.data(), host.writing.size(), MSG_NOSIGNAL);
    if (sent > 0) {
        bytesSent += static_cast<uint64_t>(sent);
        // A short write leaves the rest in writing; Run then asks poll for POLLOUT and comes back
        // here.
        host.writing.erase(0, static_cast<size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR && !pty) {
        CloseHost(host);
        return;
    }
    if (pty && host.writing.size() > (1u << 20)) {
        host.writing.clear();  // nobody reads the terminal: a line without a listener loses bytes
    }
}

// ---- power ------------------------------------------------------------------------------------------

void CEmulator::PowerOff() {
    // Drops connections, listener and device state but does not touch powered or restarting.
    // Callers set these, which is how a switched-off printer and a restarting one share this code.
    CloseNetworkHosts();
    // CloseHost has emptied the queues of the network hosts already. This loop matters for the
    // terminal, which stays open but must not deliver replies from before the power cut.
    for (auto& host : hosts) {
        host.output.clear();
        host.writing.clear();
    }
    if (deviceListener >= 0) {
        // Without a listener, connection attempts fail while the power is off.
        close(deviceListener);
        deviceListener = -1;
    }
    device->Reset();
}

bool CEmulator::PowerOn(std::string& error) {
    // Opens the listener if it is missing. On failure the device is not reset and the caller keeps
    // its flags, so the attempt can be repeated.
    if (!options.pty && deviceListener < 0 && !OpenDeviceListener(error)) {
        return false;
    }
    device->Reset();
    return true;
}

// Call it after powered is set and restarting is cleared, because QueueOutput refuses the notice
// otherwise.
void CEmulator::AnnouncePowerOn() {
    // A serial line stays connected across a power cycle: a device whose power-on notice is on
    // tells the host that it has come back.
    if (options.pty && device->PowerOnNotice()) {
        for (auto& host : hosts) {
            // The explicit length is needed: built from the pointer alone, the string would end
            // before the zero byte.
            QueueOutput(host, std::string("\x3B\x31\x00", 3), false);
        }
    }
}

void CEmulator::BeginRestart() {
    PowerOff();
    // powered stays true during a restart, and Run uses that to switch on again by itself. With
    // restartMs at 3000, the device is back about three seconds from now.
    restartDueUs = MonotonicUs() + options.restartMs * 1000;
}

// ---- control connection -----------------------------------------------------------------------------

void CEmulator::AcceptControl() {
    // This socket is left in blocking mode; reads and writes on it pass MSG_DONTWAIT instead.
    const int fd = accept4(controlListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        controls.push_back(ControlClient{fd, {}, {}});
    }
}

void CEmulator::ReadControl(ControlClient& client) {
    char buffer[4096];
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(client.fd);
            client.fd = -1;
        }
        return;
    }
    // A line may arrive in several pieces, so the input collects here until a line feed completes
    // it.
    client.input.append(buffer, static_cast<size_t>(got));
    AnswerControlLines(client);
    if (client.fd >= 0 && client.input.size() > 65536 && client.input.find('\n') == std::string::npos) {
        close(client.fd);  // no line ending in sight: not a controller
        client.fd = -1;
    }
}

void CEmulator::AnswerControlLines(ControlClient& client) {
    // A controller that does not read its answers gets no more until it does; the device side
    // never waits for it.
    size_t newline;
    // Handles complete lines in order. It stops after quit, so lines behind that command are not
    // run, and it stops while 1 MiB of answers waits unread; the remaining lines keep their place
    // in input.
    while (!quit && client.fd >= 0 && client.output.size() < (1u << 20) &&
           (newline = client.input.find('\n')) != std::string::npos) {
        std::string line = client.input.substr(0, newline);
        client.input.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        client.output += HandleControl(line) + "\n";
        WriteControl(client);
    }
}

void CEmulator::WriteControl(ControlClient& client) {
    while (client.fd >= 0 && !client.output.empty()) {
        const ssize_t sent =
            send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.output.erase(0, static_cast<size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN) {
            // The socket is full. The rest stays in output, which makes Run poll this client for
            // POLLOUT.
            return;
        } else {
            close(client.fd);
            client.fd = -1;
        }
    }
}

std::string CEmulator::StatusJson() const {
    // The order of the tests decides: off comes before restarting, and the device's own offline
    // state counts just when neither holds.
    const char* state = !powered            ? "off"
                        : restarting        ? "restarting"
                        : device->Offline() ? "offline"
                                            : "online";
    const char* paper = device->Paper() == PaperState::kOk        ? "ok"
                        : device->Paper() == PaperState::kNearEnd ? "near-end"
                                                                  : "end";
    std::string json = "{";
    json += "\"state\":" + JsonString(state);
    json += ",\"model\":" + JsonString(model.ReportedName());
    // Hosts marked closed remain in the list until Run erases them, so open descriptors are
    // counted, not entries.
    const size_t open = static_cast<size_t>(
        std::count_if(hosts.begin(), hosts.end(), [](const HostConnection& host) { return host.fd >= 0; }));
    json += ",\"connected\":" + std::string(open > 0 && powered && !restarting ? "true" : "false");
    // The terminal's descriptor stays open without power, so the count is replaced by 0 while the
    // printer is off or restarting.
    json += ",\"hosts\":" + std::to_string(powered && !restarting ? open : 0);
    json += ",\"cover\":" + JsonString(device->CoverOpen() ? "open" : "closed");
    json += ",\"paper\":" + JsonString(paper);
    json += ",\"offline\":" + std::string(device->OfflineSwitch() ? "true" : "false");
    json += ",\"cutter_error\":" + std::string(device->CutterError() ? "true" : "false");
    json += ",\"mute\":" + std::string(muted ? "true" : "false");
    json += ",\"delay_ms\":" + std::to_string(delayMs);
    json += ",\"status_back\":" + JsonString(device->EnabledReports());
    json += ",\"bytes_received\":" + std::to_string(device->BytesReceived());
    json += ",\"bytes_printed\":" + std::to_string(device->BytesPrinted());
    json += ",\"bytes_queued\":" + std::to_string(device->QueuedBytes());
    json += ",\"bytes_sent\":" + std::to_string(bytesSent);
    json += ",\"requests_answered\":" + std::to_string(device->RequestsAnswered());
    json += ",\"requests_unanswered\":" + std::to_string(device->RequestsUnanswered());
    json += ",\"unknown_commands\":" + std::to_string(device->UnknownCommands());
    json += ",\"abandoned_commands\":" + std::to_string(device->AbandonedCommands());
    json += ",\"pending_commands\":" + std::to_string(device->PendingCommands());
    json += ",\"connections\":" + std::to_string(connections);
    json += ",\"paper_lines\":" + std::to_string(paperLog.Count());
    json += ",\"mechanical_error\":" + std::string(device->MechanicalError() ? "true" : "false");
    json += ",\"unrecoverable_error\":" + std::string(device->UnrecoverableError() ? "true" : "false");
    json += ",\"triggers_pending\":" + std::to_string(device->TriggersPending());
    json += ",\"triggers_fired\":" + std::to_string(device->TriggersFired());
    json += ",\"display\":" + JsonString(device->Display().Shown());
    json += ",\"display_selected\":" + std::string(device->DisplaySelected() ? "true" : "false");
    json += ",\"pages\":" + std::to_string(device->PagesPrinted());
    json += ",\"page_marks\":" + std::string(device->PageMarks() ? "true" : "false");
    json += ",\"sheet\":" + JsonString(device->WaitingForSheet() ? "waiting"
                                       : device->SheetInserted() ? "inserted"
                                                                 : "none");
    json += ",\"factory_mode\":" + std::string(device->FactoryMode() ? "true" : "false");
    json += ",\"factory_record\":" + JsonString(HexText(device->FactoryRecord()));
    json += ",\"power_on_notice\":" + JsonString(!device->HasPowerOnNotice() ? "none"
                                                 : device->PowerOnNotice()   ? "on"
                                                                             : "off");
    // Writes null without quotes when the setting is off, which keeps it apart from an empty text.
    json += ",\"type_information\":" +
            (device->TypeInformationOn() ? JsonString(device->TypeInformation()) : std::string("null"));
    json += ",\"asked\":{";
    bool first = true;
    for (const auto& [kind, count] : device->Asked()) {
        json += (first ? "\"" : ",\"") + kind + "\":" + std::to_string(count);
        first = false;
    }
    json += "}";
    json += ",\"memory_switch_1\":" + JsonString(device->MemorySwitch(1));
    json += ",\"memory_switch_8\":" + JsonString(device->MemorySwitch(8));
    return json + "}";
}

// A multi-line answer: "ok", the paper lines, then "end", which tells the controller where to stop
// reading. With no paper lines it is "ok" and "end".
std::string CEmulator::PaperAnswer() const {
    std::string answer = "ok";
    for (const auto& line : paperLog.Lines()) {
        answer += "\n" + line;
    }
    return answer + "\nend";
}

std::string CEmulator::TypeInfoCommand(const std::string& argument) {
    if (argument == "off") {
        device->SetTypeInformation(false, {});
        return "ok";
    }
    if (argument == "model") {
        device->ResetTypeInformation();
        return "ok";
    }
    std::string bytes;
    // The text after "text " is taken as it stands, with its blanks; an empty one is refused.
    if (argument.rfind("text ", 0) == 0 && argument.size() > 5) {
        bytes = argument.substr(5);
    } else if (argument.rfind("hex ", 0) != 0 || !ParseHex(argument.substr(4), bytes)) {
        return "error type-info needs off, model, text TEXT or hex HEX";
    }
    if (bytes.find('\0') != std::string::npos) {
        return "error type information cannot hold a 00 byte: it ends the reply";
    }
    device->SetTypeInformation(true, bytes);
    return "ok";
}

// Builds an action without running it. The closures hold copies of the arguments, because the line
// is gone by the time a trigger fires. False means that the words name no action a trigger can
// take, and the caller then discards the action.
bool CEmulator::ParseAction(const std::string& line, Action& action) {
    const size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    const bool on = argument == "on";
    const bool onOff = on || argument == "off";
    CPrinterDevice* printer = device.get();
    if (command == "cover" && (argument == "open" || argument == "close")) {
        action.run = [printer, argument]() { printer->SetCoverOpen(argument == "open"); };
    } else if (command == "paper" && (argument == "ok" || argument == "near-end" || argument == "end")) {
        const PaperState state = argument == "ok"         ? PaperState::kOk
                                 : argument == "near-end" ? PaperState::kNearEnd
                                                          : PaperState::kEnd;
        action.run = [printer, state]() { printer->SetPaper(state); };
    } else if (command == "offline" && onOff) {
        action.run = [printer, on]() { printer->SetOfflineSwitch(on); };
    } else if (command == "cutter-error" && onOff) {
        action.run = [printer, on]() { printer->SetCutterError(on); };
    } else if (command == "mechanical-error" && onOff) {
        action.run = [printer, on]() { printer->SetMechanicalError(on); };
    } else if (command == "unrecoverable-error" && onOff) {
        action.run = [printer, on]() { printer->SetUnrecoverableError(on); };
    } else if (command == "mute" && onOff) {
        action.run = [this, on]() { muted = on; };
    } else if (command == "power" && argument == "off") {
        // Deferred, as is disconnect below: both close connections, and power off also resets the
        // device, which must not happen in the middle of the device's own call.
        action.deferred = true;
        action.run = [this]() {
            if (powered) {
                powered = false;
                restarting = false;
                PowerOff();
            }
        };
    } else if (command == "disconnect" && argument.empty() && !options.pty) {
        action.deferred = true;
        action.run = [this]() { CloseNetworkHosts(); };
    } else {
        return false;
    }
    return true;
}

void CEmulator::RunDeferredActions() {
    if (deferredActions.empty()) {
        return;
    }
    std::vector<int> due;
    // The list is taken out before the actions run, so one queued meanwhile goes into a fresh list
    // and can't disturb this loop.
    due.swap(deferredActions);
    for (int action : due) {
        actions[static_cast<size_t>(action)].run();
    }
    // Comes after the whole batch, so the device goes on with the new state in force.
    device->Resume();
}

std::string CEmulator::TriggerCommand(const std::string& argument) {
    if (argument == "clear") {
        device->ClearTriggers();
        return "ok";
    }
    // byte K ACTION | page N byte K ACTION | page N end ACTION
    std::vector<std::string> words;
    size_t at = 0;
    // Splits off at most four words, the longest form of a trigger point. The action is later cut
    // from the original text, so its own blanks are kept.
    while (words.size() < 4 && at < argument.size()) {
        const size_t space = argument.find(' ', at);
        words.push_back(argument.substr(at, space == std::string::npos ? std::string::npos : space - at));
        at = space == std::string::npos ? argument.size() : space + 1;
    }
    int64_t page = 1;
    int64_t byte = 0;
    CPrinterDevice::TriggerPoint point = CPrinterDevice::TriggerPoint::kByte;
    size_t used = 0;
    if (words.size() >= 2 && words[0] == "byte" && ParseCount(words[1], byte)) {
        used = 2;
    } else if (words.size() >= 4 && words[0] == "page" && ParseCount(words[1], page) && page >= 1 &&
               words[2] == "byte" && ParseCount(words[3], byte)) {
        point = CPrinterDevice::TriggerPoint::kPageByte;
        used = 4;
    } else if (words.size() >= 3 && words[0] == "page" && ParseCount(words[1], page) && page >= 1 &&
               words[2] == "end") {
        point = CPrinterDevice::TriggerPoint::kPageEnd;
        used = 3;
    }
    size_t actionStart = 0;
    for (size_t i = 0; i < used; ++i) {
        // Adds up the words of the trigger point and the blank behind each. For "page 2 byte 100
        // cover open" that is 5 + 2 + 5 + 4 = 16, where "cover open" begins.
        actionStart += words[i].size() + 1;
    }
    Action action;
    if (used == 0 || actionStart >= argument.size() || !ParseAction(argument.substr(actionStart), action)) {
        return "error at needs byte K, page N byte K or page N end, then a fault, power off, disconnect or "
               "mute";
    }
    // The device gets the index of this entry, not the action itself. Clearing the triggers leaves
    // the list alone, so indexes handed out earlier keep their meaning.
    actions.push_back(action);
    device->AddTrigger(point, static_cast<uint64_t>(page), static_cast<uint64_t>(byte),
                       static_cast<int>(actions.size() - 1));
    return "ok";
}

// Handles three commands by elimination: what is neither clear-response nor ink is treated as
// battery. The caller must pass no other name.
std::string CEmulator::ReplyCommand(const std::string& command, const std::string& argument) {
    if (command == "clear-response") {
        if (argument != "24" && argument != "25") {
            return "error clear-response needs 24 or 25";
        }
        // The argument is read as hex digits, so "24" selects the byte 24h, not decimal 24.
        device->SetClearResponse(argument == "24" ? 0x24 : 0x25);
        return "ok";
    }
    if (command == "ink") {
        std::string bytes;
        if (!ParseHex(argument, bytes) || bytes.size() != 2) {
            return "error ink needs two hex bytes";
        }
        device->SetInk(static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]));
        return "ok";
    }
    const bool printable =
        std::all_of(argument.begin(), argument.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (argument.empty() || argument.size() > 8 || !printable) {
        return "error battery needs 1 to 8 printable characters";
    }
    device->SetBattery(argument);
    return "ok";
}

std::string CEmulator::DisplayAnswer() const {
    std::string answer = "ok";
    for (const auto& line : device->Display().Log()) {
        answer += "\n" + line;
    }
    return answer + "\nend";
}

// Runs one control line and returns its answer without the final line feed, which
// AnswerControlLines adds. The line is split at its first blank; further blanks belong to the
// argument, and a line without a blank has an empty one. Most commands that take effect answer
// "ok", and failures begin with "error".
std::string CEmulator::HandleControl(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    auto onOff = [&argument](bool& value) {
        if (argument == "on") {
            value = true;
        } else if (argument == "off") {
            value = false;
        } else {
            return false;
        }
        return true;
    };
    const std::string badArgument = "error bad argument '" + argument + "' for " + command;
    bool flag = false;

    if (command == "cover") {
        if (argument != "open" && argument != "close") {
            return badArgument;
        }
        device->SetCoverOpen(argument == "open");
        return "ok";
    }
    if (command == "paper") {
        if (argument.empty()) {
            return PaperAnswer();
        }
        // The value -1 stands for a word that is none of the three, and the next test refuses it.
        const PaperState state = argument == "ok"         ? PaperState::kOk
                                 : argument == "near-end" ? PaperState::kNearEnd
                                 : argument == "end"      ? PaperState::kEnd
                                                          : static_cast<PaperState>(-1);
        if (state != PaperState::kOk && state != PaperState::kNearEnd && state != PaperState::kEnd) {
            return badArgument;
        }
        device->SetPaper(state);
        return "ok";
    }
    if (command == "offline" || command == "cutter-error" || command == "mute") {
        if (!onOff(flag)) {
            return badArgument;
        }
        if (command == "offline") {
            device->SetOfflineSwitch(flag);
        } else if (command == "cutter-error") {
            device->SetCutterError(flag);
        } else {
            muted = flag;
        }
        return "ok";
    }
    if (command == "power") {
        if (!onOff(flag)) {
            return badArgument;
        }
        if (!flag) {
            // A repeated "power off" does nothing but still answers "ok". Clearing restarting
            // cancels a restart in progress, so the printer stays off until it is switched on.
            if (powered) {
                powered = false;
                restarting = false;
                PowerOff();
            }
            return "ok";
        }
        // Also true during a restart, which "power on" then ends at once without waiting for its
        // due time.
        if (!powered || restarting) {
            std::string error;
            if (!PowerOn(error)) {
                return "error " + error;
            }
            // The flags change after PowerOn has succeeded, so a listener that can't be opened
            // leaves the printer off. They must change before the announcement, which would be
            // refused otherwise.
            powered = true;
            restarting = false;
            AnnouncePowerOn();
        }
        return "ok";
    }
    if (command == "disconnect" && argument.empty()) {
        if (options.pty) {
            return "error a pseudo terminal has no connection to drop";
        }
        if (std::none_of(hosts.begin(), hosts.end(),
                         [](const HostConnection& host) { return host.fd >= 0; })) {
            return "error not connected";
        }
        CloseNetworkHosts();
        return "ok";
    }
    if (command == "inject") {
        std::string bytes;
        if (!ParseHex(argument, bytes)) {
            return "error inject needs an even number of hex digits";
        }
        bool queued = false;
        for (auto& host : hosts) {
            // QueueOutput stands on the left so that it runs for each host; the other way round,
            // the first success would skip the rest.
            queued = QueueOutput(host, bytes, true) || queued;
        }
        return queued ? "ok" : "error no device connection";
    }
    if (command == "mechanical-error" || command == "unrecoverable-error") {
        if (!onOff(flag)) {
            return badArgument;
        }
        if (command == "mechanical-error") {
            device->SetMechanicalError(flag);
        } else {
            device->SetUnrecoverableError(flag);
        }
        return "ok";
    }
    if (command == "at") {
        return TriggerCommand(argument);
    }
    if (command == "clear-response" || command == "ink" || command == "battery") {
        return ReplyCommand(command, argument);
    }
    if (command == "display" && argument.empty()) {
        return DisplayAnswer();
    }
    if (command == "reset-display" && argument.empty()) {
        device->Display().ClearLog();
        return "ok";
    }
    if (command == "notice" && argument.rfind("error ", 0) == 0) {
        // A device error report 37 2E code 00.
        std::string code;
        if (!ParseHex(argument.substr(6), code) || code.size() != 1 || code[0] == '\0') {
            return "error notice error needs one hex byte other than 00";
        }
        bool queued = false;
        for (auto& host : hosts) {
            // Four bytes in all: "notice error 05" sends 37 2E 05 00. The zero byte is appended
            // separately because a plain literal would lose it.
            queued = QueueOutput(host, "\x37\x2E" + code + std::string(1, '\0'), false) || queued;
        }
        return queued ? "ok" : "error no device connection";
    }
    if (command == "notice") {
        // Unsolicited power notices, as a device on a serial line sends them.
        const char* bytes = argument == "power-off"  ? "\x3B\x30"
                            : argument == "power-on" ? "\x3B\x31"
                                                     : nullptr;
        if (bytes == nullptr) {
            return badArgument;
        }
        bool queued = false;
        for (auto& host : hosts) {
            queued = QueueOutput(host, std::string(bytes, 2) + std::string(1, '\0'), false) || queued;
        }
        return queued ? "ok" : "error no device connection";
    }
    if (command == "power-on-notice") {
        if (!onOff(flag)) {
            return badArgument;
        }
        return device->SetPowerOnNotice(flag) ? "ok" : "error the model keeps no power-on notice";
    }
    if (command == "type-info") {
        return TypeInfoCommand(argument);
    }
    if (command == "factory-record") {
        std::string bytes;
        // ParseHex refuses an empty argument, which gives the lower limit of one byte.
        if (!ParseHex(argument, bytes) || bytes.find('\0') != std::string::npos || bytes.size() > 255) {
            return "error factory-record needs 1 to 255 bytes in hex, none of them 00";
        }
        device->SetFactoryRecord(bytes);
        return "ok";
    }
    if (command == "factory-reply") {
        if (argument != "coded" && argument != "text") {
            return badArgument;
        }
        device->SetFactoryRecordAsText(argument == "text");
        return "ok";
    }
    if (command == "delay") {
        int64_t value = 0;
        if (!ParseCount(argument, value)) {
            return badArgument;
        }
        // Applies to output queued from now on; entries already waiting keep their due time.
        delayMs = value;
        return "ok";
    }
    if (command == "status" && argument.empty()) {
        return "ok " + StatusJson();
    }
    if (command == "reset-paper" && argument.empty()) {
        paperLog.Clear();
        // Goes together with clearing the log, so the numbering restarts along with the emptied
        // paper.
        device->RestartPageNumbers();
        return "ok";
    }
    if (command == "page-marks") {
        if (!onOff(flag)) {
            return badArgument;
        }
        device->SetPageMarks(flag);
        return "ok";
    }
    if (command == "sheet" && argument == "insert") {
        device->InsertSheet();
        return "ok";
    }
    if (command == "quit" && argument.empty()) {
        // Just sets the flag. The answer is still queued by the caller, and Run sends it after
        // leaving its loop.
        quit = true;
        return "ok";
    }
    return "error unknown command '" + line + "'";
}

// ---- the loop -------------------------------------------------------------------------------------------

void CEmulator::InsertSheetWhenDue(int64_t nowUs) {
    // A negative insert time turns automatic insertion off. The value -1 in sheetDueUs means that
    // no countdown runs, so a sheet inserted by command also cancels it.
    if (options.sheetInsertMs < 0 || !device->WaitingForSheet()) {
        sheetDueUs = -1;
        return;
    }
    if (sheetDueUs < 0) {
        // The first round that finds the device waiting starts the countdown. With an insert time
        // of 0 the test below succeeds in the same call.
        sheetDueUs = nowUs + options.sheetInsertMs * 1000;
    }
    if (nowUs >= sheetDueUs) {
        sheetDueUs = -1;
        device->InsertSheet();
        // Steps the device at once, so it can go on with the new sheet without waiting for the
        // next round.
        device->Step(nowUs);
        RunDeferredActions();
    }
}

int CEmulator::Run() {
    // A round has a fixed order: device work and timed events first, then output, then the poll,
    // then input. Events that fall due are thus handled before the wait is computed, and replies
    // they queue can leave in the same round.
    while (!quit) {
        int64_t now = MonotonicUs();
        device->Step(now);
        RunDeferredActions();
        device->AbandonStaleCommands(now, options.commandTimeoutMs * 1000);
        InsertSheetWhenDue(now);
        if (restarting && restartDueUs == 0) {
            BeginRestart();
        }
        // powered tells a restart from a printer switched off. If the port can't be opened again,
        // the attempt is repeated after 100 milliseconds.
        if (restarting && powered && now >= restartDueUs) {
            std::string error;
            if (PowerOn(error)) {
                restarting = false;
                AnnouncePowerOn();
            } else {
                restartDueUs = now + 100000;
            }
        }
        for (auto& host : hosts) {
            WriteHost(host);
        }
        // Must happen before the poll list is built: from here on, entry i of the hosts matches
        // entry hostIndex + i of the list.
        hosts.erase(
            std::remove_if(hosts.begin(), hosts.end(), [](const HostConnection& h) { return h.fd < 0; }),
            hosts.end());
        paperLog.Flush();

        std::vector<pollfd> fds;
        fds.push_back({signalPipe[0], POLLIN, 0});
        fds.push_back({controlListener, POLLIN, 0});
        const size_t deviceListenerIndex = fds.size();
        if (deviceListener >= 0) {
            fds.push_back({deviceListener, POLLIN, 0});
        }
        const size_t hostIndex = fds.size();
        for (const auto& host : hosts) {
            short events = 0;
            // With the receive buffer full the host is not read. Its bytes then pile up in the
            // system, and a sender is held back as by a busy printer.
            if (!device->ReceiveBufferFull()) {
                events |= POLLIN;
            }
            if (!host.writing.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({host.fd, events, 0});
        }
        const size_t controlIndex = fds.size();
        for (const auto& client : controls) {
            fds.push_back(
                {client.fd, static_cast<short>(client.output.empty() ? POLLIN : POLLIN | POLLOUT), 0});
        }

        // Starts from 200 milliseconds and is shortened to the nearest event: engine work, queued
        // output, restart, sheet or command timeout.
        int64_t waitUs = 200000;
        const int64_t engine = device->NextWakeUs(now);
        if (engine >= 0) {
            waitUs = std::min(waitUs, engine);
        }
        for (const auto& host : hosts) {
            if (!host.output.empty()) {
                waitUs = std::min(waitUs, std::max<int64_t>(0, host.output.front().dueUs - now));
            }
        }
        if (restarting) {
            waitUs = std::min(waitUs, std::max<int64_t>(0, restartDueUs - now));
        }
        if (sheetDueUs >= 0) {
            waitUs = std::min(waitUs, std::max<int64_t>(0, sheetDueUs - now));
        }
        const int64_t abandon = device->NextAbandonUs(now, options.commandTimeoutMs * 1000);
        if (abandon >= 0) {
            waitUs = std::min(waitUs, abandon);
        }
        // Rounds up to whole milliseconds: 1500 microseconds become 2. Rounded down, the last
        // fraction would give a wait of 0 and the loop would spin until the event is due.
        const int rc = poll(fds.data(), fds.size(), static_cast<int>((waitUs + 999) / 1000));
        if (rc < 0 && errno != EINTR) {
            std::perror("poll");
            return 1;
        }
        // A timeout or an interrupted poll has no valid events to look at. After a signal, the
        // byte in the pipe is found by the next poll.
        if (rc <= 0) {
            continue;
        }
        // A signal leaves the loop the same way as quit, so the paper log is flushed and pending
        // answers are sent.
        if (fds[0].revents & POLLIN) {
            break;
        }
        // Hosts accepted below are polled from the next round on.
        const size_t polledHosts = controlIndex - hostIndex;
        for (size_t i = 0; i < polledHosts && i < hosts.size(); ++i) {
            HostConnection& host = hosts[i];
            const short revents = fds[hostIndex + i].revents;
            // A hang-up also goes through ReadHost, so bytes the host sent before it closed are
            // still read, and the read that finds the end closes the entry.
            if (host.fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) {
                ReadHost(host);
            }
            if (host.fd >= 0 && (revents & POLLOUT)) {
                WriteHost(host);
            }
        }
        // Both tests are needed: a power off triggered by the input above may have closed the
        // listener, and the index shows whether it was in the poll list at all.
        if (deviceListener >= 0 && deviceListenerIndex < hostIndex &&
            (fds[deviceListenerIndex].revents & POLLIN)) {
            AcceptDevice();
        }
        for (size_t i = 0; controlIndex + i < fds.size() && !quit; ++i) {
            const short revents = fds[controlIndex + i].revents;
            if (revents & POLLOUT) {
                WriteControl(controls[i]);
                // Writing may have made room, so lines held back behind a full output are answered
                // now; no new input need arrive for that.
                AnswerControlLines(controls[i]);
            }
            if (controls[i].fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) {
                ReadControl(controls[i]);
            }
        }
        if (fds[1].revents & POLLIN) {
            AcceptControl();  // polled from the next round on
        }
        // Erased after the loop above, which pairs controls with poll entries by index. Earlier
        // removal would shift the pairs.
        controls.erase(
            std::remove_if(controls.begin(), controls.end(), [](const ControlClient& c) { return c.fd < 0; }),
            controls.end());
    }
    paperLog.Flush();
    // The answer to quit (and whatever else is pending) still reaches the controllers.
    const int64_t deadline = MonotonicUs() + 1000000;
    for (auto& client : controls) {
        // The limit of one second is shared by all clients, so one that doesn't read can't hold up
        // the exit for longer. Waiting in steps of 100 milliseconds lets the deadline be tested in
        // between.
        while (client.fd >= 0 && !client.output.empty() && MonotonicUs() < deadline) {
            pollfd entry{client.fd, POLLOUT, 0};
            poll(&entry, 1, 100);
            WriteControl(client);
        }
    }
    return 0;
}
