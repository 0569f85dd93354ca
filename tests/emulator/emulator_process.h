// Runs qvx-emulator as a child process and talks to it as the host (device connection) and as a
// controller (control connection), over loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using Bytes = std::string;

// "37 22 20 20" -> the four bytes.
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

class EmulatorProcess {
  public:
    EmulatorProcess() = default;
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // Starts the emulator with the source tree's model data and the given options and reads its
    // first line. Returns false when it did not print one (exitCode then holds its exit code).
    bool Start(const std::vector<std::string>& arguments);
    const std::string& FirstLine() const { return firstLine; }
    const std::string& DeviceAddress() const { return deviceAddress; }
    int DevicePort() const { return devicePort; }
    pid_t Pid() const { return pid; }

    // Device side.
    bool ConnectDevice();
    // Keeps trying for up to timeoutMs (the device may be restarting).
    bool ConnectDeviceWithin(int timeoutMs);
    void CloseDevice();
    // Hands the device connection over (to hold a second host), and takes one back.
    int TakeDevice();
    void UseDevice(int fd);
    bool Send(const Bytes& bytes);
    // Reads exactly count bytes; fewer when timeoutMs passes first.
    Bytes Read(size_t count, int timeoutMs = 3000);
    // Reads until the bytes end with 'marker'; returns everything before the marker, and sets found.
    Bytes ReadUntil(const Bytes& marker, bool& found, int timeoutMs = 3000);
    // True when the device side was closed by the emulator within timeoutMs.
    bool WaitDeviceClosed(int timeoutMs = 3000);
    // Sends a request followed by a process identifier request with a fresh identifier and returns
    // what came back before the echo of that identifier (the answer to the request, if any).
    Bytes Ask(const Bytes& request, bool* echoed = nullptr, int timeoutMs = 3000);
    // The same with the model name query as the marker: answered at once, also while printing is
    // stopped, where the process identifier would wait.
    Bytes AskNow(const Bytes& request, bool* answered = nullptr);
    // The process identifier request for the given four identifier bytes, and its echo.
    static Bytes ProcessIdRequest(const Bytes& id);
    static Bytes ProcessIdEcho(const Bytes& id);

    // A further control connection, as a raw socket.
    int ConnectControl();
    // Control side: one line in, one line out.
    std::string Control(const std::string& line);
    // The paper log lines of the "paper" command.
    std::vector<std::string> Paper();
    // A field of the status JSON as raw text ("123", "\"online\"", "true").
    std::string StatusField(const std::string& name);
    // The request counters of the status ("asked"), by kind.
    std::map<std::string, uint64_t> Asked();
    // Asks for the status until the field reads value; false when it does not within timeoutMs.
    bool WaitStatus(const std::string& name, const std::string& value, int timeoutMs = 5000);

    // Sends quit (or a signal), waits for the exit, returns the exit status (-1 on timeout).
    int Quit();
    int Terminate(int signal);
    // Output the emulator wrote on stdout after the first line (read after it ended).
    std::string RemainingStdout();
    int WaitExit(int timeoutMs);

  private:
    std::string ReadControlLine(int timeoutMs);
    // Reads the addresses of the first line and connects the control connection.
    bool ReadAddresses();

    pid_t pid = -1;
    int stdoutFd = -1;
    int deviceFd = -1;
    int controlFd = -1;
    std::string firstLine;
    std::string deviceAddress;
    int devicePort = 0;
    int controlPort = 0;
    std::string controlBuffer;
    int exitStatus = -1;
    std::string outputFile;  // Windows: the file of the emulator's output (Unix path)
    size_t stdoutRead = 0;   // Windows: how much of it was read
    uint32_t nextId = 1;
};
