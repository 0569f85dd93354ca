// The emulator process: the device connection (TCP or a pseudo terminal), the control connections
// and the printer, driven by one poll loop so that everything happens in a well-defined order.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "factory_settings.h"
#include "model_catalog.h"
#include "paper_log.h"
#include "printer_device.h"

// Host connections served at the same time; more are closed at once.
constexpr size_t kMaxHostConnections = 8;

struct EmulatorOptions {
    std::string listen = "127.0.0.1:0";
    std::string control = "127.0.0.1:0";
    bool pty = false;
    bool allowRemote = false;
    std::string model;
    std::string dataFolder;
    uint64_t speed = 0;  // bytes per second, 0 = unlimited
    bool speedGiven = false;
    std::string paperFile;
    int64_t restartMs = 300;
    int64_t commandTimeoutMs = 2000;
    bool pageMarks = false;
    int64_t sheetInsertMs = -1;  // -1: a sheet waits for the "sheet insert" command
};

class CEmulator {
  public:
    CEmulator(const EmulatorOptions& options, const EmulatedModel& model);
    virtual ~CEmulator();

    // Opens the connections and prints the one line on stdout. False with a message on failure.
    bool Start(std::string& error);
    // Runs until quit, SIGTERM or SIGINT. Returns the exit code.
    int Run();

    // One control line in, the answer out (without the final newline).
    std::string HandleControl(const std::string& line);

  private:
    struct ControlClient {
        int fd;
        std::string input;
        std::string output;  // answers not yet taken by the controller
    };
    // What a trigger does when it fires: a fault, or a power or connection change, which waits
    // until the device call that fired it has returned.
    struct Action {
        std::function<void()> run;
        bool deferred = false;
    };
    struct PendingOutput {
        int64_t dueUs;
        std::string bytes;
    };
    // One host connection (the pseudo terminal counts as one that never ends).
    struct HostConnection {
        int session;
        int fd;
        std::deque<PendingOutput> output;
        std::string writing;
    };

    bool OpenDeviceListener(std::string& error);
    void CloseHost(HostConnection& host);
    void CloseNetworkHosts();
    void AcceptDevice();
    void AcceptControl();
    void ReadHost(HostConnection& host);
    void WriteHost(HostConnection& host);
    void ReadControl(ControlClient& client);
    void AnswerControlLines(ControlClient& client);
    void WriteControl(ControlClient& client);
    bool QueueOutput(HostConnection& host, const std::string& bytes, bool immediate);
    HostConnection* FindHost(int session);
    void PowerOff();
    bool PowerOn(std::string& error);
    void AnnouncePowerOn();
    // With --sheet-insert-ms, a sheet the printer waits for is inserted that long after it began.
    void InsertSheetWhenDue(int64_t nowUs);
    void BeginRestart();
    std::string StatusJson() const;
    std::string PaperAnswer() const;
    std::string TypeInfoCommand(const std::string& argument);
    std::string TriggerCommand(const std::string& argument);
    std::string ReplyCommand(const std::string& command, const std::string& argument);
    // A fault, power, connection or mute change given as a control line; false when it is none.
    bool ParseAction(const std::string& line, Action& action);
    void RunDeferredActions();
    std::string DisplayAnswer() const;

    EmulatorOptions options;
    const EmulatedModel& model;
    CPaperLog paperLog;
    std::unique_ptr<CPrinterDevice> device;

    sockaddr_storage deviceAddress{};
    socklen_t deviceAddressLength = 0;
    int deviceListener = -1;
    std::vector<HostConnection> hosts;
    int nextSession = 1;
    int controlListener = -1;
    int ptyMaster = -1;
    int ptySlave = -1;
    std::string ptyPath;
    std::vector<ControlClient> controls;

    bool powered = true;
    bool restarting = false;
    int64_t restartDueUs = 0;
    bool muted = false;
    int64_t delayMs = 0;
    bool quit = false;
    uint64_t bytesSent = 0;
    uint64_t connections = 0;
    int64_t sheetDueUs = -1;
    std::vector<Action> actions;  // by trigger
    std::vector<int> deferredActions;
};

int64_t MonotonicUs();
