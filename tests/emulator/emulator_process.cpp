/*
 * Runs the emulator as a child process for a test and talks to it over two local TCP connections,
 * one as the printer's host and one for control lines. Start launches it, reads its addresses and
 * opens the control connection; ConnectDevice has to follow before data is sent or read. Ask and
 * AskNow put a marker request behind the data and read up to its answer, so they need no guess
 * about reply lengths. The Windows and POSIX branches differ in process handling and share the
 * protocol code; a positive pid stands for a process not yet collected.
 */
#include "emulator_process.h"

#if defined(_WIN32)
// Under Wine the emulator of the Linux build runs as a Unix process started by CreateProcess
// (Wine starts a program that is no Windows program as a Unix one). Wine gives no handle for it:
// its end is seen as the end of its standard output, and it is stopped through its control
// connection; timeout(1) bounds its life in case the test never gets there.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

int64_t NowMs() {
    return static_cast<int64_t>(GetTickCount64());
}

// WSAStartup has to run before the first socket call. The static local runs it once, however often
// ConnectTcp asks.
bool StartSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Sockets are small numbers under Wine and Windows alike; the class keeps them as ints.
SOCKET AsSocket(int fd) {
    return static_cast<SOCKET>(fd);
}

void CloseSocket(int fd) {
    closesocket(AsSocket(fd));
}

using PollFd = WSAPOLLFD;
int PollOne(PollFd* entry, int ms) {
    return WSAPoll(entry, 1, ms);
}

// A deadline of just now still gets one poll with zero wait, so data already there is seen.
// Readable includes a closed connection, where the following recv returns 0.
bool WaitReadable(int fd, int64_t deadline) {
    while (true) {
        const int64_t left = deadline - NowMs();
        if (left < 0)
            return false;
        WSAPOLLFD entry{AsSocket(fd), POLLIN, 0};
        const int rc = WSAPoll(&entry, 1, static_cast<int>(left));
        if (rc != 0)
            return rc > 0;
    }
}

int ConnectTcp(int port) {
    StartSockets();
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return -1;
    }
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<int>(s);
}

// Winsock has no such flag and raises no SIGPIPE; the value 0 lets the shared send calls compile
// unchanged.
const int MSG_NOSIGNAL = 0;

// Sleep counts milliseconds, so the time is rounded up: 1500 becomes 2, and 1 does not become 0.
void usleep(unsigned micros) {
    Sleep((micros + 999) / 1000);
}

}  // namespace
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A signal can interrupt poll, so the remaining time is worked out anew on each round and the
// deadline holds.
bool WaitReadable(int fd, int64_t deadline) {
    while (true) {
        const int64_t left = deadline - NowMs();
        if (left < 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        const int rc = poll(&entry, 1, static_cast<int>(left));
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

int ConnectTcp(int port) {
    // Close-on-exec keeps this socket out of emulators started later; a copy in such a child would
    // hold the connection open after this process closes it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void CloseSocket(int fd) {
    close(fd);
}

using PollFd = pollfd;
int PollOne(PollFd* entry, int ms) {
    return poll(entry, 1, ms);
}

}  // namespace
#endif

namespace {

int PortOf(const std::string& address) {
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

}  // namespace

// Spaces are dropped first, so they may stand anywhere: "1D49" equals "1D 49". A single digit left
// at the end is ignored, and stoi throws for a pair such as "GG".
Bytes Hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The bytes are read as unsigned char: FFh as a signed char would be negative and index outside
// the digit table.
std::string ToHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : bytes) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

#if defined(_WIN32)
namespace {

// The emulator's output goes to a file (Wine hands no pipe to a Unix process), with its exit
// status in a second file when it ends.
std::string OutputFile(int serial) {
    return "/tmp/qvx-emulator-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial) +
           ".out";
}

// Wine shows the Unix root as drive Z:, so /tmp/a becomes Z:\tmp\a.
std::wstring WindowsPath(const std::string& unixPath) {
    std::wstring path = L"Z:";
    for (char c : unixPath)
        path.push_back(c == '/' ? L'\\' : wchar_t(static_cast<unsigned char>(c)));
    return path;
}

// Sharing for write and delete lets the file be read while the shell still has it open. The text
// is left alone when the file cannot be opened.
bool ReadWholeFile(const std::string& unixPath, std::string* text) {
    HANDLE file = CreateFileW(WindowsPath(unixPath).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    text->clear();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text->append(buffer, got);
    CloseHandle(file);
    return true;
}

std::atomic<int> gSerial{0};

// A path of this process in Windows form (such as a scratch folder below C:\users) as the Unix
// path that Wine maps it to, for the emulator, which is a Linux program; other arguments as
// they are. Wine's kernel32 exports the conversion.
std::string ForTheEmulator(const std::string& argument) {
    if (argument.size() < 3 || argument[1] != ':' || (argument[2] != '\\' && argument[2] != '/'))
        return argument;
    using Convert = char*(CDECL*)(LPCWSTR);
    static const Convert convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr)
        return argument;
    const std::wstring wide(argument.begin(), argument.end());
    char* unixPath = convert(wide.c_str());
    if (unixPath == nullptr)
        return argument;
    std::string converted(unixPath);
    HeapFree(GetProcessHeap(), 0, unixPath);
    return converted;
}

}  // namespace

EmulatorProcess::~EmulatorProcess() {
    CloseDevice();
    if (controlFd >= 0) {
        if (pid > 0) {
            // The wait comes before the files are deleted below, since the shell writes the exit
            // file when the emulator has ended.
            Control("quit");
            WaitExit(5000);
        }
        CloseSocket(controlFd);
    }
    if (!outputFile.empty()) {
        DeleteFileW(WindowsPath(outputFile).c_str());
        DeleteFileW(WindowsPath(outputFile + ".exit").c_str());
    }
}

bool EmulatorProcess::Start(const std::vector<std::string>& arguments) {
    outputFile = OutputFile(++gSerial);
    // Unix paths in the arguments: the emulator is a Linux program.
    std::string script = "timeout 600 '" + std::string(QVX_TEST_EMULATOR) + "' --data '" +
                         std::string(QVX_TEST_SOURCE_DIR) + "/data'";
    for (const std::string& argument : arguments)
        script += " '" + ForTheEmulator(argument) + "'";
    // The exit file appears after the emulator has ended, whether by itself or by timeout; Start
    // and WaitExit use it in place of a process handle.
    script += " >'" + outputFile + "' 2>/dev/null </dev/null; echo $? >'" + outputFile + ".exit'";
    std::wstring command = L"sh -c \"";
    for (char c : script)
        command.push_back(wchar_t(static_cast<unsigned char>(c)));
    command += L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    // No handle comes back for a Unix process; a positive pid says that one runs.
    pid = 1;
    const int64_t deadline = NowMs() + 10000;
    std::string text;
    while (NowMs() < deadline) {
        std::string exited;
        if (ReadWholeFile(outputFile, &text) && text.find('\n') != std::string::npos)
            break;
        if (ReadWholeFile(outputFile + ".exit", &exited))
            break;
        Sleep(5);
    }
    const size_t newline = text.find('\n');
    if (newline == std::string::npos) {
        WaitExit(5000);
        return false;
    }
    firstLine = text.substr(0, newline);
    stdoutRead = newline + 1;
    return ReadAddresses();
}
#else
EmulatorProcess::~EmulatorProcess() {
    CloseDevice();
    if (controlFd >= 0) {
        close(controlFd);
    }
    // A pid of -1 has to be kept from kill, which would take it as every process it may signal.
    // waitpid then removes the zombie.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (stdoutFd >= 0) {
        close(stdoutFd);
    }
}

bool EmulatorProcess::Start(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    // Both ends are close-on-exec; the copy that adddup2 makes as standard output is without the
    // flag, so the child keeps that one alone.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> argv = {std::string(QVX_TEST_BIN_DIR) + "/qvx-emulator", "--data",
                                     std::string(QVX_TEST_SOURCE_DIR) + "/data"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of argv, which must not change until posix_spawn has
    // returned; the list ends with a null pointer.
    std::vector<char*> raw;
    for (auto& arg : argv) {
        raw.push_back(arg.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end open, reading the pipe would not report the end when the child
    // exits.
    close(pipeFds[1]);
    stdoutFd = pipeFds[0];
    if (rc != 0) {
        pid = -1;
        return false;
    }
    // The first line, byte by byte so that nothing after it is consumed.
    const int64_t deadline = NowMs() + 10000;
    char c = 0;
    while (WaitReadable(stdoutFd, deadline) && read(stdoutFd, &c, 1) == 1 && c != '\n') {
        firstLine.push_back(c);
    }
    if (c != '\n') {
        WaitExit(5000);
        return false;
    }
    return ReadAddresses();
}
#endif

// Cuts the two addresses out of the first line: 10 is the length of "listening ", 9 that of "
// control ". The control connection made here is the one Control uses until the destructor.
bool EmulatorProcess::ReadAddresses() {
    // "listening HOST:PORT control HOST:PORT"
    const size_t control = firstLine.find(" control ");
    if (firstLine.rfind("listening ", 0) != 0 || control == std::string::npos) {
        return false;
    }
    deviceAddress = firstLine.substr(10, control - 10);
    devicePort = PortOf(deviceAddress);
    controlPort = PortOf(firstLine.substr(control + 9));
    controlFd = ConnectTcp(controlPort);
    return controlFd >= 0;
}

bool EmulatorProcess::ConnectDevice() {
    CloseDevice();
    deviceFd = ConnectTcp(devicePort);
    return deviceFd >= 0;
}

bool EmulatorProcess::ConnectDeviceWithin(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (NowMs() < deadline) {
        if (ConnectDevice()) {
            // An accepted connection that the device closes at once (still restarting) does not count.
            PollFd entry{};
            entry.fd = decltype(entry.fd)(deviceFd);
            entry.events = POLLIN;
            // Fifty milliseconds without data or a close count as a device that is up.
            if (PollOne(&entry, 50) == 0) {
                return true;
            }
            char byte;
            // Readable means either data or a close. Peeking tells them apart and leaves the byte
            // for the test to read.
            if (entry.revents & POLLIN && recv(deviceFd, &byte, 1, MSG_PEEK) > 0) {
                return true;
            }
        }
        CloseDevice();
        usleep(20000);
    }
    return false;
}

void EmulatorProcess::CloseDevice() {
    if (deviceFd >= 0) {
        CloseSocket(deviceFd);
        deviceFd = -1;
    }
}

// Hands the connection to the caller, who then has to close it or give it back through UseDevice;
// ConnectDevice can open another one meanwhile.
int EmulatorProcess::TakeDevice() {
    const int fd = deviceFd;
    deviceFd = -1;
    return fd;
}

void EmulatorProcess::UseDevice(int fd) {
    CloseDevice();
    deviceFd = fd;
}

// send may take a part, so the loop goes on from the offset. True says that the system took the
// bytes, not that the device has read them.
bool EmulatorProcess::Send(const Bytes& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t sent = send(deviceFd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        offset += static_cast<size_t>(sent);
    }
    return true;
}

// The result is shorter than count after a timeout or a close. No more than the missing bytes are
// taken, so what follows stays for the next read.
Bytes EmulatorProcess::Read(size_t count, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    Bytes bytes;
    while (bytes.size() < count && WaitReadable(deviceFd, deadline)) {
        char buffer[4096];
        const ssize_t got = recv(deviceFd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

// Reads byte by byte so that nothing behind the marker is consumed. Returns what came ahead of it,
// or everything received when found stays false.
Bytes EmulatorProcess::ReadUntil(const Bytes& marker, bool& found, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    Bytes bytes;
    found = false;
    while (WaitReadable(deviceFd, deadline)) {
        char byte;
        if (recv(deviceFd, &byte, 1, 0) != 1) {
            break;
        }
        bytes.push_back(byte);
        if (bytes.size() >= marker.size() &&
            bytes.compare(bytes.size() - marker.size(), marker.size(), marker) == 0) {
            found = true;
            return bytes.substr(0, bytes.size() - marker.size());
        }
    }
    return bytes;
}

// Data still arriving is thrown away. A reset counts as closed too, as it can come when the device
// drops the connection with unread data.
bool EmulatorProcess::WaitDeviceClosed(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (WaitReadable(deviceFd, deadline)) {
        char buffer[256];
        const ssize_t got = recv(deviceFd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (got < 0) {
            return false;
        }
    }
    return false;
}

// The length 06 00 counts 30 30 and the id, so the id has to be four bytes.
Bytes EmulatorProcess::ProcessIdRequest(const Bytes& id) {
    return Hex("1D 28 48 06 00 30 30") + id;
}

Bytes EmulatorProcess::ProcessIdEcho(const Bytes& id) {
    return Hex("37 22") + id + Bytes(1, '\0');
}

Bytes EmulatorProcess::Ask(const Bytes& request, bool* echoed, int timeoutMs) {
    // Four identifier digits in 20h..7Bh, different for every question.
    const uint32_t n = nextId++;
    Bytes id = {static_cast<char>(0x20 + (n / 92 / 92 / 92) % 92),
                static_cast<char>(0x20 + (n / 92 / 92) % 92), static_cast<char>(0x20 + (n / 92) % 92),
                static_cast<char>(0x20 + n % 92)};
    bool found = false;
    Bytes answer;
    // Ordinary requests are answered in order, so what precedes the echo is the answer. A stopped
    // printer holds the marker back, and Ask then runs into its timeout; AskNow is for that case.
    if (Send(request + ProcessIdRequest(id))) {
        answer = ReadUntil(ProcessIdEcho(id), found, timeoutMs);
    }
    if (echoed != nullptr) {
        *echoed = found;
    }
    return answer;
}

Bytes EmulatorProcess::AskNow(const Bytes& request, bool* answered) {
    bool found = false;
    Bytes answer;
    if (Send(request + Hex("10 14 12 00 03"))) {
        // The reply to the marker is 37 4D 33, a name and a 00. The first read ends at the header,
        // the second discards the name, so nothing of it is left for the next question.
        answer = ReadUntil(Hex("37 4D 33"), found);
        bool ended = false;
        ReadUntil(Bytes(1, '\0'), ended);
        found = found && ended;
    }
    if (answered != nullptr) {
        *answered = found;
    }
    return answer;
}

// One recv can bring several lines or a part of one. The rest stays in controlBuffer, where the
// next calls find the further lines of a longer reply. The deadline covers the whole line.
std::string EmulatorProcess::ReadControlLine(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (true) {
        const size_t newline = controlBuffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = controlBuffer.substr(0, newline);
            controlBuffer.erase(0, newline + 1);
            return line;
        }
        if (!WaitReadable(controlFd, deadline)) {
            return "<timeout>";
        }
        char buffer[65536];
        const ssize_t got = recv(controlFd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return "<closed>";
        }
        controlBuffer.append(buffer, static_cast<size_t>(got));
    }
}

int EmulatorProcess::ConnectControl() {
    return ConnectTcp(controlPort);
}

// Returns the first line of the reply. Behind a command with a longer reply the other lines have
// to be read before the next Control, as Paper does.
std::string EmulatorProcess::Control(const std::string& line) {
    const std::string text = line + "\n";
    if (send(controlFd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        return "<send failed>";
    }
    return ReadControlLine(5000);
}

std::vector<std::string> EmulatorProcess::Paper() {
    std::vector<std::string> lines;
    if (Control("paper") != "ok") {
        return {"<no ok>"};
    }
    while (true) {
        std::string line = ReadControlLine(5000);
        if (line == "end" || line == "<timeout>" || line == "<closed>") {
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

// The value is returned as written in the status line: a string keeps its quotes, so a test
// compares with "\"online\""; a number or true ends before the next comma or brace.
std::string EmulatorProcess::StatusField(const std::string& name) {
    const std::string status = Control("status");
    const std::string key = "\"" + name + "\":";
    const size_t at = status.find(key);
    if (status.rfind("ok {", 0) != 0 || at == std::string::npos) {
        return "<missing>";
    }
    const size_t start = at + key.size();
    size_t end = start;
    if (status[start] == '"') {
        end = status.find('"', start + 1) + 1;
    } else {
        end = status.find_first_of(",}", start);
    }
    return status.substr(start, end - start);
}

std::map<std::string, uint64_t> EmulatorProcess::Asked() {
    std::map<std::string, uint64_t> counts;
    const std::string status = Control("status");
    const size_t start = status.find("\"asked\":{");
    if (start == std::string::npos) {
        return counts;
    }
    const size_t end = status.find('}', start);
    size_t at = start + 9;
    while (at < end) {
        const size_t nameEnd = status.find('"', at + 1);
        const size_t colon = status.find(':', nameEnd);
        // The last entry has no comma of its own: the next one lies behind the brace or is missing
        // (npos), and min picks the brace. That puts at beyond end and stops the loop.
        const size_t next = std::min(status.find(',', colon), end);
        counts[status.substr(at + 1, nameEnd - at - 1)] =
            std::stoull(status.substr(colon + 1, next - colon - 1));
        at = next + 1;
    }
    return counts;
}

// The value has to be given as StatusField returns it, quotes included. At least one status is
// read, even with a timeout of 0.
bool EmulatorProcess::WaitStatus(const std::string& name, const std::string& value, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (StatusField(name) != value) {
        if (NowMs() > deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

#if defined(_WIN32)
int EmulatorProcess::WaitExit(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (pid > 0) {
        std::string status;
        // The shell creates the file before echo fills it, so an empty one does not count yet.
        if (ReadWholeFile(outputFile + ".exit", &status) && !status.empty()) {
            pid = -1;
            // As waitpid reports a normal exit.
            exitStatus = std::atoi(status.c_str()) << 8;
            break;
        }
        if (NowMs() > deadline)
            return -1;
        Sleep(5);
    }
    return exitStatus;
}

int EmulatorProcess::Quit() {
    Control("quit");
    return WaitExit(5000);
}

int EmulatorProcess::Terminate(int) {
    // No signals reach a Unix process from here: it is asked to quit.
    return Quit();
}

std::string EmulatorProcess::RemainingStdout() {
    WaitExit(2000);
    std::string text;
    ReadWholeFile(outputFile, &text);
    return stdoutRead < text.size() ? text.substr(stdoutRead) : std::string();
}
#else
// Returns the raw status of waitpid, or -1 when the process still runs at the deadline. Once it is
// collected, pid is -1 and later calls return the stored status.
int EmulatorProcess::WaitExit(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (pid > 0) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            exitStatus = status;
            return status;
        }
        if (NowMs() > deadline) {
            return -1;
        }
        usleep(5000);
    }
    return exitStatus;
}

int EmulatorProcess::Quit() {
    Control("quit");
    return WaitExit(5000);
}

int EmulatorProcess::Terminate(int signal) {
    // Needs a running process, since pid is -1 once the end has been collected.
    kill(pid, signal);
    return WaitExit(5000);
}

std::string EmulatorProcess::RemainingStdout() {
    std::string rest;
    char buffer[1024];
    ssize_t got;
    // Each round allows two seconds of silence; the end of the pipe, read as 0, stops it sooner.
    while (WaitReadable(stdoutFd, NowMs() + 2000) && (got = read(stdoutFd, buffer, sizeof buffer)) > 0) {
        rest.append(buffer, static_cast<size_t>(got));
    }
    return rest;
}
#endif
