// quorvex: the CUPS backend of Quorvex receipt printers (device URI quorvex://QK/KVRPRT001).
//
//   quorvex                                       lists every registered port as a device line
//   quorvex job-id user title copies options [file]
//                                                 prints the file or standard input as one
//                                                 asynchronous job through libQuorvex
//
// Messages on stderr follow the CUPS conventions (INFO:, PAGE:, STATE:, ERROR:), exit codes
// those of <cups/backend.h>; tools/cups/README.md lists which outcome gives which.
//
// Run by a person with --help or --version as its only argument it answers as every tool of the
// package does; the scheduler never runs it that way (no arguments, or five or six).
#include <cups/backend.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/command_line.h"
#include "common/result_text.h"
#include "device_uri.h"
#include "job_input.h"
#include "job_progress.h"
#include "job_runner.h"
#include "platform/clock.h"
#include "port_list.h"
#include "printer_state.h"
#include "side_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "Usage: quorvex job-id user title copies options [file]\n"
    "The CUPS backend of the Quorvex receipt printers, for queues whose device URI names a port of\n"
    "the port store (quorvex://QK/KVRPRT001). Run without arguments it lists the registered ports\n"
    "as devices; run for a job it prints the file, else standard input, as one job through\n"
    "libQuorvex, page by page as the printer confirms them. The scheduler runs it; see\n"
    "quorvex-backend(7).\n"
    "  --help      this text;  --version  the version of the backend\n"
    "Exit codes: 0 printed (or cancelled), 1 the job cannot be printed (also a wrong command line),\n"
    "4 the queue is stopped until its device URI or the port store is mended, 6 the printer is not\n"
    "there or not ready: the scheduler tries the job again.\n";

// How long a job waits for the printer at its start before it is put back for a retry, in
// milliseconds of the library's clock (its time scale applies, as to the library's own waits).
constexpr uint32_t kPowerWaitMs = 5000;
constexpr uint32_t kReadyWaitMs = 60000;
constexpr uint32_t kLockWaitMs = 30000;
constexpr uint64_t kMaxJobBytes = uint64_t(1) << 30;

std::atomic<bool> cancelled{false};

void OnTerm(int) {
    cancelled = true;
}

void Say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

void SayAll(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        Say(line);
}

// A library result in words, beside its code.
std::string Words(uint32_t result) {
    return qvxtool::LibraryResultText(result);
}

std::string StorePath() {
    const char* path = std::getenv("QUORVEX_PORT_STORE");
    return path != nullptr && path[0] != 0 ? path : "/var/lib/quorvex/ports.db";
}

// Why the ports could not be listed, where the port store itself is the cause.
std::string StoreProblem() {
    const std::string path = StorePath();
    if (access(path.c_str(), R_OK) != 0 && errno != ENOENT)
        return "the port store " + path + " cannot be read: " + std::strerror(errno);
    return "";
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

int Discover() {
    std::vector<RegisteredPort> ports;
    std::string problem;
    if (!ListRegisteredPorts(&ports, &problem)) {
        const std::string store = StoreProblem();
        Say("DEBUG: quorvex: no ports listed: " + (store.empty() ? problem : store));
        return CUPS_BACKEND_OK;
    }
    for (const RegisteredPort& port : ports) {
        const std::string uri = "quorvex://" + port.family + "/" + port.device;
        const std::string model = port.model.empty() ? "Unknown" : "TAVON " + port.model;
        std::string info =
            "Quorvex " + std::string(port.family == "QK" ? "receipt printer" : "device") + " " + port.device;
        if (!port.type.empty())
            info += " (" + port.type + (port.address.empty() ? "" : " " + port.address) + ")";
        const std::string id = port.model.empty() ? "" : "MFG:TAVON;MDL:" + port.model + ";CMD:ESCPOS;";
        cupsBackendReport("direct", uri.c_str(), model.c_str(), info.c_str(), id.c_str(), nullptr);
    }
    return CUPS_BACKEND_OK;
}

bool Read4(QvxHandle handle, uint32_t code, uint32_t* value) {
    uint8_t bytes[4] = {};
    uint64_t returned = 0;
    if (Qvx_Ioctl(handle, code, nullptr, 0, bytes, 4, &returned) != QVX_OK || returned != 4)
        return false;
    std::memcpy(value, bytes, 4);
    return true;
}

// Sleeps in short steps; false when the job was cancelled meanwhile.
bool Pause(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (cancelled)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !cancelled;
}

// The moment a wait of ms milliseconds of the library's clock ends.
Clock::time_point After(uint32_t ms) {
    return Clock::now() + std::chrono::milliseconds(qvx::ScaledToRealMs(ms));
}

// The job's lines while it runs: progress, pages, the device's condition.
struct JobReport {
    CPrinterState state;
    CJobProgress progress;
    uint32_t pages = 0;
};

enum class Readiness { kReady, kNotReady, kCancelled };

// Waits for the device check's verdict, readiness 1, which every Open of a port starts and which
// the device's return lifts again. What the printer reports meanwhile (a cover open, no paper)
// goes to the queue's state, so that whoever looks sees why the job has not started.
Readiness WaitReady(QvxHandle handle, JobReport* report) {
    const auto until = After(kReadyWaitMs);
    while (Clock::now() < until) {
        uint32_t readiness = 0;
        if (Read4(handle, QVX_IOCTL_GET_READINESS, &readiness) && readiness == 1)
            return Readiness::kReady;
        SayAll(report->state.Update(printjob::CDeviceCondition::Read(handle)));
        if (!Pause(100))
            return Readiness::kCancelled;
    }
    return Readiness::kNotReady;
}

printjob::JobHooks Hooks(JobReport* report) {
    printjob::JobHooks hooks;
    hooks.event = [report](const printjob::JobEvent& event) {
        if (event.code == QVX_JOB_EVENT_PAGE_PRINTED && event.value3 > report->pages) {
            for (uint32_t page = report->pages + 1; page <= event.value3; ++page) {
                Say("PAGE: " + std::to_string(page) + " 1");
                Say("INFO: Page " + std::to_string(page) + " printed");
            }
            report->pages = event.value3;
            report->progress.PagesConfirmed(event.value3);
        } else if (event.code == QVX_JOB_EVENT_SENT) {
            Say("INFO: All data sent, waiting for the printer to confirm the last page");
        }
    };
    hooks.condition = [report](const printjob::CDeviceCondition& condition) {
        SayAll(report->state.Update(condition));
    };
    hooks.stopped = [report](const printjob::CDeviceCondition& condition) {
        report->progress.SetStopped(true);
        std::string reasons;
        for (const std::string& reason : CPrinterState::Reasons(condition))
            reasons += (reasons.empty() ? "" : ", ") + reason;
        Say("INFO: The printer stopped the job (" +
            (reasons.empty() ? std::string("no cause reported") : reasons) +
            "); waiting for it to be ready again");
    };
    hooks.recovered = [report](const printjob::CDeviceCondition& condition) {
        SayAll(report->state.Update(condition));
        report->progress.SetStopped(false);
        Say("INFO: The printer is ready again: printing again from page " +
            std::to_string(report->pages + 1));
    };
    return hooks;
}

// The runner's words for what failed, with the library's result where a call failed.
std::string Problem(const printjob::JobResult& result) {
    return result.problem + (result.result != QVX_OK ? ": " + Words(result.result) : "");
}

int Outcome(const printjob::JobResult& result) {
    switch (result.outcome) {
        case printjob::JobOutcome::kPrinted:
            Say("INFO: Printed " + std::to_string(result.pagesConfirmed) + " page" +
                (result.pagesConfirmed == 1 ? "" : "s"));
            return CUPS_BACKEND_OK;
        case printjob::JobOutcome::kCancelled:
            Say("INFO: The job was cancelled; the printer is left ready for the next one");
            return CUPS_BACKEND_OK;
        case printjob::JobOutcome::kStopped:
            Say("ERROR: " + Problem(result) + "; the job will be tried again");
            return CUPS_BACKEND_RETRY;
        case printjob::JobOutcome::kFailed:
            break;
    }
    if (!result.started) {
        // The device did not take the job (busy with another, or not ready after all).
        Say("ERROR: " + Problem(result) + "; the job will be tried again");
        return CUPS_BACKEND_RETRY;
    }
    Say("ERROR: " + Problem(result));
    return CUPS_BACKEND_FAILED;
}

// The job on the locked port, through the job runner: page by page as the printer confirms them,
// with the wait and the reprint when the printer stops it.
int PrintPages(QvxHandle handle, CJobInput& input, JobReport& report) {
    Say("INFO: Printing");
    printjob::CJobRunner runner(handle, uint32_t(getpid()));
    printjob::JobOptions options;
    // A minute without a page confirmed after the job's end, while the printer reports nothing
    // that stops it, is a printer that does not answer any more (each confirmation gives the
    // time again).
    options.timeoutMs = 60000;
    // A stopped printer is waited for until it is ready again or the job is cancelled,
    // as a person at the counter expects.
    options.recoveryTimeoutMs = 0;
    options.cancel = &cancelled;
    options.maxBytes = kMaxJobBytes;
    const printjob::JobSource source = [&input, &report](std::string* piece, uint32_t waitMs) {
        bool pageEnd = false;
        const printjob::SourceResult next = input.Next(piece, waitMs, &pageEnd);
        if (next == printjob::SourceResult::kPiece && pageEnd)
            report.progress.PageHanded();
        return next;
    };
    return Outcome(runner.Run(source, options, Hooks(&report)));
}

int PrintJob(const DeviceUri& uri, const RegisteredPort& port, CJobInput& input) {
    const std::u16string name = Wide(uri.PortName());
    QvxHandle handle = 0;
    uint32_t r = Qvx_Open(name.c_str(), &handle, QVX_CLIENT_DRIVER);
    if (r != QVX_OK) {
        Say("ERROR: the port " + uri.PortName() + " could not be opened: " + Words(r) +
            "; the job will be tried again");
        return CUPS_BACKEND_RETRY;
    }
    JobReport report;
    int code = CUPS_BACKEND_OK;
    // The printer's power state comes as soon as the service has tried to reach it.
    const auto powerUntil = After(kPowerWaitMs);
    uint32_t power = 3;
    while (!cancelled && Clock::now() < powerUntil &&
           !(Read4(handle, QVX_IOCTL_GET_POWER, &power) && power < 2))
        Pause(100);
    const Readiness ready = cancelled    ? Readiness::kCancelled
                            : power >= 2 ? Readiness::kNotReady
                                         : WaitReady(handle, &report);
    if (cancelled || ready == Readiness::kCancelled) {
        Say("INFO: The job was cancelled before it started");
    } else if (power >= 2) {
        SayAll(report.state.Update(printjob::CDeviceCondition::Read(handle)));
        Say("ERROR: the printer on " + port.device + " (" + port.type + " " + port.address +
            ") does not answer: switched off or not connected; the job will be tried again");
        code = CUPS_BACKEND_RETRY;
    } else if (ready == Readiness::kNotReady) {
        SayAll(report.state.Update(printjob::CDeviceCondition::Read(handle)));
        Say("ERROR: the printer on " + port.device + " did not become ready; the job will be tried again");
        code = CUPS_BACKEND_RETRY;
    } else if ((r = Qvx_Lock(handle, kLockWaitMs)) != QVX_OK) {
        Say("ERROR: the port " + uri.PortName() + " is not free for this job: " + Words(r) +
            "; the job will be tried again");
        code = CUPS_BACKEND_RETRY;
    } else {
        CSideChannel sideChannel(handle, &report.progress, port.model);
        sideChannel.Start();
        code = PrintPages(handle, input, report);
        report.progress.Finish();
        sideChannel.Stop();
        Qvx_Unlock(handle);
    }
    SayAll(report.state.Clear());
    Qvx_Close(handle);
    return code;
}

int Job(int argc, char** argv) {
    DeviceUri uri;
    std::string problem;
    const char* given = cupsBackendDeviceURI(argv);
    if (given == nullptr || !ParseDeviceUri(given, &uri, &problem)) {
        Say("ERROR: " + (given == nullptr ? std::string("no device URI (DEVICE_URI is not set)") : problem));
        return CUPS_BACKEND_STOP;
    }
    int fd = STDIN_FILENO;
    if (argc == 7) {
        fd = open(argv[6], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Say("ERROR: the print file " + std::string(argv[6]) +
                " cannot be opened: " + std::strerror(errno));
            return CUPS_BACKEND_FAILED;
        }
        struct stat info {};
        const int copies = std::max(1, std::atoi(argv[4]));
        if (fstat(fd, &info) == 0 && uint64_t(info.st_size) * uint64_t(copies) > kMaxJobBytes) {
            Say("ERROR: the job is larger than 1024 MiB, more than the library takes in one job: nothing "
                "printed");
            close(fd);
            return CUPS_BACKEND_FAILED;
        }
    }
    CJobInput input(fd, argc == 7, argc == 7 ? std::atoi(argv[4]) : 1);
    RegisteredPort port;
    const PortLookUp found = LookUpPort(uri.family, uri.device, &port, &problem);
    if (found != PortLookUp::kFound) {
        const std::string store = StoreProblem();
        if (!store.empty())
            problem = store;
        else if (found == PortLookUp::kNoSuchPort)
            problem =
                "the device URI " + uri.Uri() + " names no registered port (port store " + StorePath() + ")";
        Say("ERROR: " + problem + "; the queue is stopped until that is mended");
        return CUPS_BACKEND_STOP;
    }
    if (!input.WaitForData(cancelled, &problem)) {
        if (cancelled)
            return CUPS_BACKEND_OK;
        Say("ERROR: " + problem);
        return CUPS_BACKEND_FAILED;
    }
    if (input.Empty()) {
        Say("ERROR: the job holds no print data: nothing printed");
        return CUPS_BACKEND_FAILED;
    }
    return PrintJob(uri, port, input);
}

}  // namespace

int main(int argc, char** argv) {
    setbuf(stderr, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction term {};
    term.sa_handler = OnTerm;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
    qvxtool::CCommandLine line("quorvex", kUsage);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return line.Help();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return line.Version();
    if (argc == 1)
        return Discover();
    if (argc < 6 || argc > 7) {
        // As the scheduler's own backends: the usage and a failed job, not the 2 of the other
        // tools, which a backend gives to ask for a user's password.
        std::fputs(kUsage, stderr);
        return CUPS_BACKEND_FAILED;
    }
    return Job(argc, argv);
}
