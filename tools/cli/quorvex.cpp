// quorvex: a command-line client of the library. It opens a port by name, shows what the device
// reports, prints data and runs a short demonstration against qvx-emulator.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analyse_file.h"
#include "common/command_line.h"
#include "common/json_line.h"
#include "common/result_text.h"
#include "emulator_control.h"
#include "event_text.h"
#include "port_list.h"
#include "print_job.h"
#include "quorvex/quorvex.h"

namespace {

const char kUsage[] =
    "usage: quorvex COMMAND [ARGUMENTS] [options]\n"
    "  ports [--json]                 the registered ports: name, families, connection type, address and\n"
    "                                 the model identified on the device (--json: one object per port)\n"
    "  status PORT [--json]           readiness, power and automatic status of the port (--json: one "
    "object)\n"
    "  watch PORT SECONDS [--json]    the latest readiness, power and status, then every event of the port\n"
    "                                 for a while (--json: one object per line)\n"
    "  print PORT FILE [--json] [--no-wait]\n"
    "                                 print the file (- for standard input) as a job: lock the port, send\n"
    "                                 it page by page (ETB ends a page), show each page as the device\n"
    "                                 confirms it (a bar on a terminal, lines otherwise, --json: one\n"
    "                                 object per job event); exit 0 once the last page is confirmed.\n"
    "                                 When the printer stops the job (cover open, paper end, ...) the\n"
    "                                 cause is shown, and once the printer is ready again the job goes\n"
    "                                 on from the page it was printing; --no-wait gives up instead\n"
    "  demo PORT [--control H:P]      open, lock, enable status back, print a receipt, show the status\n"
    "                                 as the emulator's cover opens and closes (with its control address)\n"
    "  analyse FILE [--json]          what the file (- for standard input) holds, unit by unit, as the\n"
    "                                 library cuts it: offset, length, kind; no port is opened\n"
    "  --help, -h                     this text\n"
    "  --version                      the version of the tool\n"
    "PORT is a port name such as pipe://QK/KVRPRT001. After -- nothing is an option (a FILE named -x).\n"
    "Exit codes: 0 done, 1 the library reported an error (analyse: the data end inside a command),\n"
    "2 usage, 3 print: the printer stopped the job and it was not finished.\n";

// The events that the tool shows; every one is registered for the whole session.
const uint32_t kShownKinds[] = {QVX_EVENT_MODEL_NAME,      QVX_EVENT_LOCK_LOST,      QVX_EVENT_READINESS,
                                QVX_EVENT_POWER,           QVX_EVENT_AUTO_STATUS,    QVX_EVENT_RECEIVED_BYTES,
                                QVX_EVENT_STATUS_RESPONSE, QVX_EVENT_OTHER_RESPONSE, QVX_EVENT_UNKNOWN_BYTE,
                                QVX_EVENT_INCOMPLETE,      QVX_EVENT_CONNECTION,     QVX_EVENT_SERVICE_NOTICE,
                                QVX_EVENT_CLIENT_NOTICE};

std::u16string Wide(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text)
        out.push_back(char16_t(c));
    return out;
}

// What the callbacks saw, for the commands that wait for a certain event.
struct EventLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> events;
    bool quiet = false;
    bool json = false;  // one object per event on standard output, for scripts
};

EventLog eventLog;
const auto startTime = std::chrono::steady_clock::now();

// Bytes as the JSON output gives them: two hexadecimal digits each, nothing between them.
std::string HexDigits(const void* data, uint32_t size) {
    std::string bytes;
    for (uint32_t i = 0; i < size; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(data)[i]);
        bytes += two;
    }
    return bytes;
}

// One event as watch shows it; latest marks a value that was stored before the watch began.
// {"time":0.512,"kind":"0x40002","event":"readiness: ready","data":"01000000","latest":false}
// Under eventLog.mutex, so that lines of the callback threads do not mix.
void ShowEvent(uint32_t kind, const void* data, uint32_t size, bool latest) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    if (eventLog.json) {
        char kindText[16];
        std::snprintf(kindText, sizeof kindText, "0x%x", unsigned(kind));
        qvxtool::CJsonLine line;
        line.Decimal("time", t, 3).Text("kind", kindText).Text("event", DescribeEvent(kind, data, size));
        line.Text("data", HexDigits(data, size)).Boolean("latest", latest);
        line.Print(stdout);
    } else {
        std::printf("  [%7.3f s] %s%s\n", t, DescribeEvent(kind, data, size).c_str(),
                    latest ? " (the latest value before the watch)" : "");
    }
    std::fflush(stdout);
}

uint32_t OnEvent(uint64_t /*context*/, uint32_t kind, const void* data, uint32_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> guard(eventLog.mutex);
    eventLog.events.emplace_back(kind, std::vector<uint8_t>(bytes, bytes + size));
    if (!eventLog.quiet)
        ShowEvent(kind, data, size, false);
    eventLog.changed.notify_all();
    return 0;
}

// Waits until an event of kind arrives after the first `seen` events, whose bytes satisfy test.
template <typename Test>
bool WaitForEvent(uint32_t kind, size_t seen, int timeoutMs, Test test) {
    std::unique_lock<std::mutex> lock(eventLog.mutex);
    return eventLog.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (size_t i = seen; i < eventLog.events.size(); ++i) {
            if (eventLog.events[i].first == kind && test(eventLog.events[i].second))
                return true;
        }
        return false;
    });
}

size_t EventCount() {
    std::lock_guard<std::mutex> guard(eventLog.mutex);
    return eventLog.events.size();
}

class Session {
  public:
    explicit Session(const std::string& port) : port_(Wide(port)) {}
    ~Session() { Close(); }

    bool Open(int32_t clientKind) {
        uint32_t r = Qvx_Open(port_.c_str(), &handle_, clientKind);
        Report("open", r);
        if (r != QVX_OK)
            return false;
        for (uint32_t kind : kShownKinds)
            Qvx_RegisterCallback(handle_, kind, OnEvent, 0);
        return true;
    }
    void Close() {
        if (handle_ == 0)
            return;
        for (uint32_t kind : kShownKinds)
            Qvx_UnRegisterCallback(handle_, kind, OnEvent, 0);
        Report("close", Qvx_Close(handle_));
        handle_ = 0;
    }
    bool Lock(uint32_t timeoutMs) { return Report("lock", Qvx_Lock(handle_, timeoutMs)) == QVX_OK; }
    bool Unlock() { return Report("unlock", Qvx_Unlock(handle_)) == QVX_OK; }
    bool Send(const std::string& bytes, const char* what) {
        uint64_t written = 0, received = 0;
        uint32_t r =
            Qvx_SendReceive(handle_, bytes.data(), bytes.size(), &written, 0, 10000, nullptr, 0, &received);
        std::printf("send %s: %llu of %zu bytes, %s\n", what, (unsigned long long)written, bytes.size(),
                    qvxtool::LibraryResultText(r).c_str());
        return r == QVX_OK;
    }
    // A 4-byte status read through Ioctl; false when nothing is stored yet.
    bool Read32(uint32_t code, uint8_t out[4]) {
        uint64_t returned = 0;
        return Qvx_Ioctl(handle_, code, nullptr, 0, out, 4, &returned) == QVX_OK && returned >= 4;
    }
    void ShowStatus() {
        uint8_t b[4];
        std::printf("status of %s (handle %llu):\n", Narrow().c_str(), (unsigned long long)handle_);
        if (Read32(QVX_IOCTL_GET_READINESS, b))
            std::printf("  %s\n", DescribeEvent(QVX_EVENT_READINESS, b, 4).c_str());
        else
            std::printf("  readiness: not known yet\n");
        std::printf("  model: %s\n", ModelText().c_str());
        if (Read32(QVX_IOCTL_GET_POWER, b))
            std::printf("  %s\n", DescribeEvent(QVX_EVENT_POWER, b, 4).c_str());
        else
            std::printf("  power: not known yet\n");
        if (Read32(QVX_IOCTL_GET_AUTO_STATUS, b))
            std::printf("  automatic status: %s\n", DescribeAutoStatus(b, 4).c_str());
        else
            std::printf("  automatic status: none received yet\n");
    }
    // The readings of ShowStatus as one object for scripts: each value as a number and in words,
    // null while it is not known.
    void ShowStatusJson() {
        qvxtool::CJsonLine line;
        line.Text("port", Narrow());
        struct Reading {
            uint32_t code, kind;
            const char* name;
        } readings[] = {{QVX_IOCTL_GET_READINESS, QVX_EVENT_READINESS, "readiness"},
                        {QVX_IOCTL_GET_POWER, QVX_EVENT_POWER, "power"}};
        for (const Reading& reading : readings) {
            uint8_t b[4];
            const std::string text = std::string(reading.name) + "_text";
            if (Read32(reading.code, b)) {
                const std::string words = DescribeEvent(reading.kind, b, 4);
                line.Number(reading.name, int64_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24));
                line.Text(text.c_str(), words.substr(words.find(": ") + 2));
            } else {
                line.Null(reading.name).Null(text.c_str());
            }
        }
        uint8_t b[4];
        if (Read32(QVX_IOCTL_GET_AUTO_STATUS, b))
            line.Text("auto_status", HexDigits(b, 4)).Text("auto_status_text", DescribeAutoStatus(b, 4));
        else
            line.Null("auto_status").Null("auto_status_text");
        line.Print(stdout);
    }
    // The stored readiness, power and automatic status, as watch shows events.
    void ShowLatest() {
        for (const auto& [code, kind] : {std::pair{QVX_IOCTL_GET_READINESS, QVX_EVENT_READINESS},
                                         std::pair{QVX_IOCTL_GET_POWER, QVX_EVENT_POWER},
                                         std::pair{QVX_IOCTL_GET_AUTO_STATUS, QVX_EVENT_AUTO_STATUS}}) {
            uint8_t b[4];
            if (!Read32(code, b))
                continue;
            std::lock_guard<std::mutex> guard(eventLog.mutex);
            ShowEvent(kind, b, 4, true);
        }
    }
    QvxHandle Handle() const { return handle_; }
    void SetVerbose(bool verbose) { verbose_ = verbose; }
    // What the device check learnt of the model: "/Id.ModelName" and the identifier.
    std::string ModelText() {
        const std::u16string key = u"/Id.ModelName";
        char16_t name[260] = {};
        uint64_t returned = 0;
        if (Qvx_Ioctl(handle_, 0x4007000bu, key.c_str(), (key.size() + 1) * 2, name, sizeof name,
                      &returned) != QVX_OK ||
            name[0] == 0)
            return "not identified yet";
        std::string text;
        for (size_t i = 0; i < 259 && name[i] != 0; ++i)
            text.push_back(name[i] < 0x80 ? char(name[i]) : '?');
        const std::u16string idKey = u"/Id.DeviceID";
        uint32_t id = 0;
        if (Qvx_Ioctl(handle_, QVX_IOCTL_GET_NUMBER_PROPERTY, idKey.c_str(), (idKey.size() + 1) * 2, &id, 4,
                      &returned) == QVX_OK) {
            const std::u16string id36Key = u"/Id.DeviceID36";
            uint32_t id36 = 0;
            if (id == 1)
                Qvx_Ioctl(handle_, QVX_IOCTL_GET_NUMBER_PROPERTY, id36Key.c_str(), (id36Key.size() + 1) * 2,
                          &id36, 4, &returned);
            text += " (identifier " + std::to_string(id == 1 ? id36 : id) + ")";
        }
        return text;
    }

  private:
    // A failure goes to standard error with its cause in words; a success is shown only in the
    // verbose style, as a step of what the command does.
    uint32_t Report(const char* what, uint32_t r) {
        std::fflush(stdout);
        if (r != QVX_OK)
            std::fprintf(stderr, "quorvex: %s %s failed: %s\n", what, Narrow().c_str(),
                         qvxtool::LibraryResultText(r).c_str());
        else if (verbose_)
            std::printf("%s %s: ok\n", what, Narrow().c_str());
        std::fflush(stdout);
        return r;
    }
    std::string Narrow() const {
        std::string s;
        for (char16_t c : port_)
            s.push_back(char(c));
        return s;
    }
    std::u16string port_;
    QvxHandle handle_ = 0;
    bool verbose_ = true;
};

std::string Receipt() {
    using namespace std::string_literals;  // the commands hold zero bytes
    std::string r;
    r += "\x1b@"s;  // initialise
    r += "\x1b"
         "a\x01"s;  // centre
    r += "QUORVEX DEMO STORE\n"s;
    r += "\x1b"
         "a\x00"s;  // left
    r += "1 x Coffee              2.50\n"s;
    r += "2 x Croissant           4.20\n"s;
    r += "TOTAL                   6.70\n"s;
    r += "\x1d"
         "k\x04"
         "QVX-0001\x00"s;  // barcode, CODE39
    r += "\n\n\n"s;
    r += "\x1d"
         "V\x42\x00"s;  // feed and cut
    return r;
}

// Two copies of a receipt as two pages, each with a logo the printer takes a while to print.
std::string TwoPageReceipt() {
    using namespace std::string_literals;
    std::string job;
    for (const char* copy : {"CUSTOMER COPY", "MERCHANT COPY"}) {
        std::string page = Receipt();
        page.resize(page.size() - 4);  // without the cut, which follows the logo
        std::string logo =
            "\x1d"
            "v0\x00\x30\x00\xc8\x00"s;  // GS v 0: 384 x 200 dots
        for (int row = 0; row < 200; ++row)
            for (int column = 0; column < 48; ++column)
                logo.push_back(char((row / 10 + column / 6) % 2 != 0 ? 0xFF : 0x00));
        job += "\x1b@"s + logo + page + copy + "\n\n\n"s +
               "\x1d"
               "V\x42\x00"s +
               "\x17"s;  // cut, page end
    }
    return job;
}

// Three pages; the cover opens in the middle of page 2. The job stops, the cover closes, and the
// job goes on with page 2 printed again whole: pages 1 and 3 are printed once.
void StopAndReprint(Session& session, EmulatorControl& emulator) {
    std::printf("== printing three pages; the cover will open in the middle of page 2\n");
    std::string job;
    for (const char* page : {"PAGE 1 OF 3", "PAGE 2 OF 3", "PAGE 3 OF 3"}) {
        for (int line = 1; line <= 8; ++line)
            job += std::string(page) + "  LINE " + std::to_string(line) + "\n";
        job += std::string("\n\n\x1dV\x42\x00\x17", 7);  // feed and cut, page end
    }
    std::printf("== emulator: at page 2 byte 60 cover open -> %s\n",
                emulator.Command("at page 2 byte 60 cover open").c_str());
    JobOptions options;
    options.onStopped = [&emulator] {
        // Someone at the counter closes the cover after a moment.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("== emulator: cover close -> %s\n", emulator.Command("cover close").c_str());
        std::fflush(stdout);
    };
    emulator.Command("reset-paper");
    if (PrintAsJob(session.Handle(), uint32_t(getpid()) + 1, job, options) != JobOutcome::kPrinted) {
        std::printf("  (the job was not confirmed)\n");
        emulator.Command("at clear");
        emulator.Command("cover close");
    }
}

bool ReadyWithin(Session& session, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
        uint8_t b[4];
        if (session.Read32(QVX_IOCTL_GET_READINESS, b) && b[0] == 1 && b[1] == 0 && b[2] == 0 && b[3] == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The raw value of a field of the emulator's one-line status object ("" when it has none).
std::string StatusValue(const std::string& status, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = status.find(key);
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size();
    const size_t end =
        status[start] == '"' ? status.find('"', start + 1) + 1 : status.find_first_of(",}", start);
    return status.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// What the device check did to the device, as the emulator counted it.
void ShowCheckEffects(const std::string& status) {
    const std::string written = StatusValue(status, "memory_switch_write");
    std::printf("== memory switches: %s\n", written.empty() || written == "0"
                                                ? "kept (the device had the model's settings)"
                                                : "written to the model's settings, device restarted");
    std::printf("== status back switched on: %s\n", StatusValue(status, "status_back").c_str());
}

int Demo(const std::string& port, const std::string& control) {
    Session session(port);
    std::printf("== opening %s as the printer driver\n", port.c_str());
    if (!session.Open(QVX_CLIENT_DRIVER))
        return 1;
    std::printf("== the device check brings the printer to readiness (4 not ready, 3 checking, 1 ready)\n");
    if (!ReadyWithin(session, 60000)) {
        std::printf("== the port did not become ready\n");
        session.ShowStatus();
        return 1;
    }
    session.ShowStatus();
    EmulatorControl device;
    std::string deviceError;
    if (!control.empty() && device.Connect(control, &deviceError)) {
        const std::string status = device.Command("status");
        std::printf("== emulator after the check: %s\n", status.c_str());
        ShowCheckEffects(status);
    }

    std::printf("== locking the port\n");
    bool locked = session.Lock(10000);
    if (locked) {
        std::printf("== switching on automatic status back\n");
        size_t seen = EventCount();
        session.Send(std::string("\x1d"
                                 "a\xff",
                                 3),
                     "status back enable");
        if (!WaitForEvent(QVX_EVENT_AUTO_STATUS, seen, 3000, [](auto&) { return true; }))
            std::printf("  (no automatic status arrived)\n");

        EmulatorControl emulator;
        std::string error;
        if (!control.empty() && emulator.Connect(control, &error)) {
            struct Step {
                const char* command;
                const char* expect;
            } steps[] = {{"cover open", "cover open"},
                         {"cover close", "online, no fault"},
                         {"paper near-end", "paper near end"},
                         {"paper ok", "online, no fault"}};
            for (const Step& step : steps) {
                std::printf("== emulator: %s -> %s\n", step.command, emulator.Command(step.command).c_str());
                seen = EventCount();
                bool arrived =
                    WaitForEvent(QVX_EVENT_AUTO_STATUS, seen, 3000, [&](const std::vector<uint8_t>& b) {
                        return DescribeAutoStatus(b.data(), uint32_t(b.size())).find(step.expect) !=
                               std::string::npos;
                    });
                if (!arrived)
                    std::printf("  (the status did not change to \"%s\")\n", step.expect);
            }
        } else if (!control.empty()) {
            std::printf("  %s\n", error.c_str());
        }

        std::printf("== printing a two-page receipt as a job; each page is confirmed once printed\n");
        std::fflush(stdout);
        eventLog.quiet = true;
        if (PrintAsJob(session.Handle(), uint32_t(getpid()), TwoPageReceipt(), JobOptions{}) !=
            JobOutcome::kPrinted) {
            std::printf("  (the job was not confirmed: printing the receipt as a plain write)\n");
            session.Send(Receipt(), "receipt");
        }
        if (!control.empty() && emulator.Connect(control, &error))
            StopAndReprint(session, emulator);
        eventLog.quiet = false;
        session.ShowStatus();
        std::printf("== unlocking the port\n");
        session.Unlock();
        if (!control.empty() && emulator.Connect(control, &error)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::printf("== the emulator's paper:\n%s", emulator.CommandUntilEnd("paper").c_str());
        }
    }
    std::printf("== closing\n");
    session.Close();
    return locked ? 0 : 1;
}

int Status(const std::string& port, bool json) {
    Session session(port);
    eventLog.quiet = true;
    session.SetVerbose(!json);
    // As the printer driver: its device check identifies the model when no other client has.
    if (!session.Open(QVX_CLIENT_DRIVER))
        return 1;
    ReadyWithin(session, 30000);
    if (json)
        session.ShowStatusJson();
    else
        session.ShowStatus();
    return 0;
}

int Watch(const std::string& port, int seconds, bool json) {
    Session session(port);
    eventLog.json = json;
    session.SetVerbose(!json);
    // As the driver's user interface, which runs no device check: a status monitor's Open first
    // asks the other clients of the device for their status, for ten rounds when none answers,
    // and the events would only show after that.
    if (!session.Open(QVX_CLIENT_DRIVER_UI))
        return 1;
    // What Open posted may have reached the callbacks before they were registered. The library
    // stores each value when it is posted, before it is delivered: read after the registration,
    // the latest values and the events together miss nothing.
    session.ShowLatest();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

int Print(const std::string& port, const std::string& file, bool json, bool noWait) {
    std::string data;
    if (file == "-") {
        data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "quorvex: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
            return 2;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Session session(port);
    eventLog.quiet = true;
    // Progress is the only output on standard output; the session's own reports go with it only
    // in the plain style.
    const ProgressStyle style = json                    ? ProgressStyle::kJson
                                : isatty(STDOUT_FILENO) ? ProgressStyle::kBar
                                                        : ProgressStyle::kLines;
    session.SetVerbose(style == ProgressStyle::kLines);
    if (!session.Open(QVX_CLIENT_DRIVER))
        return 1;
    if (!ReadyWithin(session, 10000)) {
        std::fprintf(stderr, "quorvex: the port did not become ready\n");
        return 1;
    }
    if (!session.Lock(10000))
        return 1;
    // A second per 10 KiB on top of a minute: slow printers and long receipts still finish.
    const uint32_t timeoutMs = uint32_t(60000 + data.size() / 10);
    JobOptions options;
    options.style = style;
    options.timeoutMs = timeoutMs;
    options.waitForRecovery = !noWait;
    const JobOutcome outcome = PrintAsJob(session.Handle(), uint32_t(getpid()), data, options);
    session.Unlock();
    return outcome == JobOutcome::kPrinted ? 0 : outcome == JobOutcome::kStopped ? 3 : 1;
}

// Takes the options of a command out of its arguments: the flags it knows are set, anything else
// that looks like an option is a usage error. The rest are its positional arguments, in order.
struct CommandArguments {
    std::vector<std::string> positional;
    bool json = false, noWait = false;
    std::string control;
    std::string error;
};

CommandArguments SplitArguments(const std::vector<std::string>& arguments, size_t firstLiteral,
                                const std::vector<std::string>& allowed) {
    CommandArguments split;
    auto allows = [&](const char* option) {
        for (const std::string& each : allowed)
            if (each == option)
                return true;
        return false;
    };
    for (size_t i = 1; i < arguments.size() && split.error.empty(); ++i) {
        const std::string& argument = arguments[i];
        if (i >= firstLiteral) {
            split.positional.push_back(argument);
        } else if (argument == "--json" && allows("--json")) {
            split.json = true;
        } else if (argument == "--no-wait" && allows("--no-wait")) {
            split.noWait = true;
        } else if (argument == "--control" && allows("--control")) {
            if (i + 1 < arguments.size())
                split.control = arguments[++i];
            else
                split.error = "--control needs an address HOST:PORT";
        } else if (argument.size() > 1 && argument[0] == '-' && argument != "-") {
            split.error = "unknown option " + argument + " for " + arguments[0];
        } else {
            split.positional.push_back(argument);
        }
    }
    return split;
}

}  // namespace

int main(int argc, char** argv) {
    qvxtool::CCommandLine line("quorvex", kUsage);
    if (!line.Parse(argc, argv))
        return line.ExitCode();
    const std::vector<std::string>& arguments = line.Arguments();
    if (arguments.empty())
        return line.UsageError("no command");
    const std::string& command = arguments[0];
    struct Command {
        const char* name;
        size_t positional;  // the count of positional arguments it takes
        std::vector<std::string> options;
    } const commands[] = {
        {"ports", 0, {"--json"}},   {"status", 1, {"--json"}},
        {"watch", 2, {"--json"}},   {"print", 2, {"--json", "--no-wait"}},
        {"demo", 1, {"--control"}}, {"analyse", 1, {"--json"}},
    };
    const Command* known = nullptr;
    for (const Command& each : commands)
        known = command == each.name ? &each : known;
    if (known == nullptr)
        return line.UsageError("unknown command '" + command + "'");
    // Before a -- an argument that looks like an option is one; after it, a file may be named -x.
    const CommandArguments split = SplitArguments(arguments, line.FirstLiteral(), known->options);
    if (!split.error.empty())
        return line.UsageError(split.error);
    if (split.positional.size() != known->positional)
        return line.UsageError("wrong number of arguments for " + command);
    const std::vector<std::string>& p = split.positional;
    if (command == "ports")
        return PortsCommand(split.json);
    if (command == "analyse") {
        if (p[0] == "-")
            return AnalyseStream(std::cin, split.json, stdout);
        std::ifstream in(p[0], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "quorvex: cannot read %s: %s\n", p[0].c_str(), std::strerror(errno));
            return 2;
        }
        return AnalyseStream(in, split.json, stdout);
    }
    if (command == "status")
        return Status(p[0], split.json);
    if (command == "watch") {
        char* end = nullptr;
        const long seconds = std::strtol(p[1].c_str(), &end, 10);
        if (p[1].empty() || *end != 0 || seconds < 0 || seconds > 24 * 3600)
            return line.UsageError("SECONDS must be a number from 0 to 86400, not '" + p[1] + "'");
        return Watch(p[0], int(seconds), split.json);
    }
    if (command == "print")
        return Print(p[0], p[1], split.json, split.noWait);
    return Demo(p[0], split.control);
}
