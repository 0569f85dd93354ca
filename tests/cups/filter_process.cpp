/*
 * Runs the rastertoquorvex program as a child process with its stdin, stdout and stderr on pipes,
 * and builds the raster input that tests feed it. Raster bytes come from libcups by way of a
 * temporary file, then reach the filter through a named scratch file or through its stdin. Output
 * gathers in one run record, which early reads and the final wait both append to. A caller whose
 * filter must see the end of stdin has to close the input before finishing.
 */
#include "cups/filter_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qvx::test {
namespace {

// Monotonic time, so that a change of the wall clock cannot stretch or shorten a deadline.
int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads what is there from fd into out; false at the end of the stream.
bool Drain(int fd, Bytes* out) {
    uint8_t buffer[65536];
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got > 0) {
        out->insert(out->end(), buffer, buffer + got);
        return true;
    }
    // An interrupted or empty read is not the end: true tells the caller to try again.
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

cups_page_header2_t RasterHeader(unsigned width, unsigned height, cups_cspace_t space, unsigned bits) {
    cups_page_header2_t header;
    // Fields not set below must read as zero; a test that leaves cupsInteger[3] alone thereby
    // gives no printer width.
    std::memset(&header, 0, sizeof(header));
    header.HWResolution[0] = header.HWResolution[1] = 203;
    header.cupsWidth = width;
    header.cupsHeight = height;
    header.cupsColorSpace = space;
    header.cupsColorOrder = CUPS_ORDER_CHUNKED;
    header.cupsBitsPerColor = bits;
    const unsigned colours = space == CUPS_CSPACE_RGB || space == CUPS_CSPACE_SRGB ? 3
                             : space == CUPS_CSPACE_CMYK                           ? 4
                                                                                   : 1;
    header.cupsBitsPerPixel = bits * colours;
    // Rounded up to whole bytes: 16 dots of 1 bit give (16 + 7) / 8 = 2, and 16 dots of 8-bit CMYK
    // give 512 bits, so 64.
    header.cupsBytesPerLine = (width * header.cupsBitsPerPixel + 7) / 8;
    header.NumCopies = 1;
    return header;
}

// A page's lines may be fewer than its header announces, which is how tests make cut-off pages.
// Returns no bytes if the temporary file cannot be made.
Bytes WriteRaster(const std::vector<RasterPage>& pages) {
    char path[] = "/tmp/qvx-raster-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return {};
    }
    // The name goes at once; the open descriptor keeps the data until it is closed.
    unlink(path);
    cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
    for (const RasterPage& page : pages) {
        cups_page_header2_t header = page.header;
        cupsRasterWriteHeader2(raster, &header);
        if (!page.lines.empty()) {
            cupsRasterWritePixels(raster, const_cast<uint8_t*>(page.lines.data()),
                                  static_cast<unsigned>(page.lines.size()));
        }
    }
    cupsRasterClose(raster);
    Bytes bytes;
    // Writing left the offset at the end of the file, and cupsRasterClose leaves the descriptor
    // open, so the bytes can be read back from the start.
    lseek(fd, 0, SEEK_SET);
    while (Drain(fd, &bytes)) {
    }
    close(fd);
    return bytes;
}

ScratchFile::ScratchFile(const Bytes& content) {
    char name[] = "/tmp/qvx-job-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        return;
    }
    // Set only once the file exists; an empty path tells the destructor that there is nothing to
    // remove.
    path = name;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote <= 0) {
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    close(fd);
}

ScratchFile::~ScratchFile() {
    if (!path.empty()) {
        unlink(path.c_str());
    }
}

FilterProcess::FilterProcess(const std::vector<std::string>& arguments) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the filter. If it inherited the write end
    // of its own stdin, it would never see the end of its input. The dup2 copies below do not
    // carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    const std::string program = std::string(QVX_TEST_BIN_DIR) + "/rastertoquorvex";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here too: while the parent held a write end of stdout or
    // stderr, reading them would never reach the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input = in[1];
    output = out[0];
    messages = err[0];
    // A filter that ends early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

FilterProcess::~FilterProcess() {
    // Still positive only if Finish has not reaped the child, so a test that stops early leaves no
    // process behind.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {input, output, messages}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Blocks while the pipe is full, and reads no output meanwhile. True means the pipe took all the
// bytes, not that the filter has read them.
bool FilterProcess::Write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(input, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

bool FilterProcess::ReadAtLeast(size_t count, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (run.out.size() < count) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        pollfd entry{output, POLLIN, 0};
        // Reading only after poll reports something keeps the timeout in force, since read itself
        // would block. One read may bring more than count; the surplus stays in run.out.
        if (poll(&entry, 1, static_cast<int>(left)) > 0 && !Drain(output, &run.out)) {
            return false;
        }
    }
    return true;
}

void FilterProcess::Signal(int number) {
    if (pid > 0) {
        kill(pid, number);
    }
}

void FilterProcess::CloseInput() {
    if (input >= 0) {
        close(input);
        // Keeps the destructor from closing the same number again.
        input = -1;
    }
}

FilterRun FilterProcess::Finish(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    Bytes text;
    bool outOpen = output >= 0;
    bool messagesOpen = messages >= 0;
    while ((outOpen || messagesOpen) && NowMs() < deadline) {
        // Both streams are watched together, because a filter stuck on a full stderr pipe would
        // never finish its stdout. poll skips an entry whose descriptor is -1.
        pollfd entries[2] = {{outOpen ? output : -1, POLLIN, 0}, {messagesOpen ? messages : -1, POLLIN, 0}};
        if (poll(entries, 2, static_cast<int>(deadline - NowMs())) <= 0) {
            continue;
        }
        // Any event counts, not just POLLIN: a hang-up may come alone, and the read then returns
        // the end of the stream.
        if (entries[0].revents != 0 && !Drain(output, &run.out)) {
            outOpen = false;
        }
        if (entries[1].revents != 0 && !Drain(messages, &text)) {
            messagesOpen = false;
        }
    }
    run.messages.assign(text.begin(), text.end());
    while (pid > 0 && NowMs() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A filter killed by a signal gives -1, which no normal exit can.
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Once reaped, the number may pass to another process, so neither Signal nor the
            // destructor may use it.
            pid = -1;
            break;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);  // the child has closed its output; its exit follows at once
    }
    return run;
}

FilterRun RunFilterOnFile(const std::string& file, const std::string& options) {
    FilterProcess filter({"7", "user", "title", "1", options, file});
    // The job comes from the file argument, so stdin is at its end from the start.
    filter.CloseInput();
    return filter.Finish(60000);
}

FilterRun RunFilterWithArguments(const std::vector<std::string>& arguments) {
    FilterProcess filter(arguments);
    filter.CloseInput();
    return filter.Finish(60000);
}

}  // namespace qvx::test
