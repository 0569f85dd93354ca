/*
 * Runs the backend as a child process and talks to it through a pipe to its standard input, a pipe
 * from its stderr and a socket pair for the side channel. Start must succeed before the other
 * calls are of use. WaitLine and Wait both collect stderr through ReadOutput into one growing
 * text, so a line read during one call can still be found by a later one. A field of -1 marks a
 * descriptor that is closed or a child that is not running.
 */
#include "backend_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// A steady clock, so changes to the system time cannot stretch or cut a deadline.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The pid check matters: kill with -1 would signal every process the test may signal. The waitpid
// reaps the child so that no zombie remains.
BackendProcess::~BackendProcess() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {input, errors, side}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool BackendProcess::Start(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& env, int runAs) {
    int in[2], err[2], channel[2];
    // Close-on-exec keeps the test's pipe ends out of the backend; an inherited write end of its
    // own input would hide the end of the data from it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        socketpair(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return false;
    }
    // Writing to a backend that has already exited then fails in Write instead of killing the
    // test.
    signal(SIGPIPE, SIG_IGN);
    pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        dup2(channel[1], 4);
        for (const auto& [name, value] : env) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        // The group goes first, since after setuid the process may no longer change it.
        if (runAs >= 0 && (setgid(gid_t(runAs)) != 0 || setuid(uid_t(runAs)) != 0)) {
            _exit(126);
        }
        std::vector<char*> argv;
        std::string path = QVX_TEST_CUPS_BACKEND;
        argv.push_back(path.data());
        // execv wants writable char pointers, so the arguments are copied; the copies must outlive
        // the call.
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The parent drops the child's ends, otherwise reading stderr would never reach end of file.
    close(in[0]);
    close(err[1]);
    close(channel[1]);
    input = in[1];
    errors = err[0];
    side = channel[0];
    return pid > 0;
}

// A pipe may take just part of the data, so it loops from where the last write stopped.
bool BackendProcess::Write(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = write(input, bytes.data() + at, bytes.size() - at);
        if (n <= 0) {
            return false;
        }
        at += size_t(n);
    }
    return true;
}

void BackendProcess::CloseInput() {
    if (input >= 0) {
        close(input);
        input = -1;
    }
}

void BackendProcess::ReadOutput(int ms) {
    if (errors < 0) {
        return;
    }
    pollfd ready{errors, POLLIN, 0};
    if (poll(&ready, 1, ms) <= 0) {
        return;
    }
    char buffer[4096];
    const ssize_t n = read(errors, buffer, sizeof buffer);
    if (n > 0) {
        output.append(buffer, size_t(n));
    } else {
        // End of file or a read error closes the pipe, and -1 tells the waiting loops that no more
        // output will come.
        close(errors);
        errors = -1;
    }
}

bool BackendProcess::WaitLine(const std::string& text, int ms) {
    const int64_t deadline = NowMs() + ms;
    // Searches all output so far, so text that came earlier or was split over two reads is found.
    while (output.find(text) == std::string::npos) {
        const int64_t left = deadline - NowMs();
        if (left <= 0 || errors < 0) {
            return output.find(text) != std::string::npos;
        }
        ReadOutput(int(left));
    }
    return true;
}

bool BackendProcess::SideChannel(int command, int* status, std::string* data, int ms) {
    // The side channel's message: command, status, 16-bit length (big end first), data.
    const unsigned char request[4] = {static_cast<unsigned char>(command), 0, 0, 0};
    if (write(side, request, sizeof request) != ssize_t(sizeof request)) {
        return false;
    }
    std::string answer;
    const int64_t deadline = NowMs() + ms;
    // Reads until the header and its announced data are in: length bytes 0 and 1 give 1, so 5
    // bytes are needed. The uint8_t casts stop bytes above 127 from turning negative.
    while (answer.size() < 4 || answer.size() < 4 + size_t(uint8_t(answer[2]) << 8 | uint8_t(answer[3]))) {
        const int64_t left = deadline - NowMs();
        pollfd ready{side, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, int(left)) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = read(side, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        answer.append(buffer, size_t(n));
    }
    if (uint8_t(answer[0]) != command) {
        return false;
    }
    *status = uint8_t(answer[1]);
    *data = answer.substr(4);
    return true;
}

void BackendProcess::Signal(int signal) {
    if (pid > 0) {
        kill(pid, signal);
    }
}

int BackendProcess::Wait(int ms) {
    const int64_t deadline = NowMs() + ms;
    while (pid > 0) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            // A death by signal is reported as 128 plus its number, so SIGKILL gives 137.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            return -1;
        }
        // Short slices notice the exit soon, and reading keeps a full stderr pipe from blocking
        // the backend.
        ReadOutput(int(left < 20 ? left : 20));
    }
    // Output written just before the exit may still be in the pipe.
    while (errors >= 0) {
        ReadOutput(100);
    }
    return exitCode;
}
