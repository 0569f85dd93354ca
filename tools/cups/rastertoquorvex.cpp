// rastertoquorvex: the CUPS filter of the Quorvex receipt printer queues.
//
//   rastertoquorvex job user title copies options [file]
//
// Reads CUPS raster (the file, else stdin) and writes the printer's commands to stdout for the
// queue's backend. Messages go to stderr with the levels the scheduler reads (INFO:, WARNING:,
// ERROR:). Exit code 0 when the job was converted (also after a cancel), 1 when it could not be.
// Copies are made by the filters in front of this one (the PPD's manual copies), and page counts
// are left to the backend, which is the one that knows when a page is on paper.
//
// Run by a person with --help or --version as its only argument it answers as every tool of the
// package does; the scheduler never runs it that way, as it always gives five or six arguments.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/command_line.h"
#include "raster_filter.h"

namespace {

const char kUsage[] =
    "Usage: rastertoquorvex job-id user title copies options [file]\n"
    "The CUPS filter of the Quorvex receipt printer queues: CUPS raster in (file, else standard\n"
    "input), the printer's raster image commands out on standard output, the cut at the end of the\n"
    "job. It is run by the scheduler for a queue made with a Quorvex PPD file.\n"
    "  --help      this text;  --version  the version of the filter\n"
    "Exit codes: 0 the job was converted (also after a cancel), 1 it could not be (also a wrong\n"
    "command line, as the scheduler counts every other code as a failure of the filter).\n";

void OnTerminate(int) {
    CRasterFilter::RequestStop();
}

void InstallSignals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read that waits for raster data returns, so a cancelled job ends at once.
    action.sa_handler = OnTerminate;
    sigaction(SIGTERM, &action, nullptr);
    // A backend that went away is reported by the failed write, not by a silent death.
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    qvxtool::CCommandLine line("rastertoquorvex", kUsage);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        return line.Help();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        return line.Version();
    }
    if (argc != 6 && argc != 7) {
        // The scheduler's filters say what is wrong and give up with 1, not the 2 of the other tools.
        std::fputs(kUsage, stderr);
        return CRasterFilter::kFailed;
    }
    int input = STDIN_FILENO;
    if (argc == 7) {
        input = open(argv[6], O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            std::fprintf(stderr, "ERROR: cannot open the job file %s: %s\n", argv[6], std::strerror(errno));
            return CRasterFilter::kFailed;
        }
    }
    InstallSignals();
    int code = CRasterFilter::kFailed;
    try {
        CRasterFilter filter(input, STDOUT_FILENO, stderr);
        code = filter.Run();
    } catch (const std::bad_alloc&) {
        // A page needs a few lines of memory; not getting them is reported, not a crash.
        std::fprintf(stderr, "ERROR: out of memory\n");
    }
    if (input != STDIN_FILENO) {
        close(input);
    }
    return code;
}
