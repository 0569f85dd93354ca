/*
 * Runs a program in a forked child and collects its two output streams, each through a pipe of its
 * own. RunTool polls both pipes together, so a tool that fills one cannot block while the other is
 * being read, and hands each ready pipe to Drain. Once both are closed or the deadline has passed,
 * it waits for the child within that same deadline. Every path without a normal exit leaves the
 * exit code at -1.
 */
#include "tools/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qvxtooltest {

namespace {

// Reads what is there; false once the pipe is closed.
bool Drain(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, size_t(got));
        return true;
    }
    // An interrupted read counts as still open, so the caller polls again; end of file (0) and
    // other errors end the reading.
    return got < 0 && errno == EINTR;
}

}  // namespace

ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, const std::string& outputPath, int timeoutMs) {
    ToolRun run;
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the tool; the copies that dup2 makes in the
    // child survive execv.
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        int target = out[1];
        if (!outputPath.empty())
            target = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(target, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const int none = open("/dev/null", O_RDONLY);
        dup2(none, STDIN_FILENO);
        for (const std::string& pair : environment)
            putenv(const_cast<char*>(pair.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails, which the caller sees as exit code 127.
        _exit(127);
    }
    // While the parent held a write end, that pipe would never report its end.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    bool reading[2] = {true, true};
    std::string* into[2] = {&run.out, &run.err};
    while ((reading[0] || reading[1]) && std::chrono::steady_clock::now() < deadline) {
        // poll skips a negative descriptor, so a closed pipe cannot wake it again.
        for (int i = 0; i < 2; ++i)
            fds[i].fd = reading[i] ? (i == 0 ? out[0] : err[0]) : -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions: with 0.4 ms left it gives 0, and the added 1 makes poll wait
        // instead of spinning.
        if (poll(fds, 2, int(left.count()) + 1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (reading[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                reading[i] = Drain(fds[i].fd, *into[i]);
        }
    }
    close(out[0]);
    close(err[0]);
    // Both pipes closed: the tool is ending. It still gets the rest of the time to do so.
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        poll(nullptr, 0, 5);
    if (ended != pid) {
        kill(pid, SIGKILL);  // the tool did not end in time
        waitpid(pid, &status, 0);
        return run;
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace qvxtooltest
