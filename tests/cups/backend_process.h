// Runs the quorvex backend as CUPS would, but without a scheduler: its arguments, the device URI
// and the library's variables in its environment, print data on its standard input (a pipe the
// test writes to) and a side channel on file descriptor 4 whose other end the test holds.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class BackendProcess {
  public:
    BackendProcess() = default;
    ~BackendProcess();
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    // Starts the backend; env is added to the test's own environment (a value "" removes it).
    // runAs: a user id to run it as (root only), -1 to keep the test's.
    bool Start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
               int runAs = -1);
    bool Write(const std::string& bytes);
    void CloseInput();
    // Waits until a line of its stderr contains text; false when it did not come within ms.
    bool WaitLine(const std::string& text, int ms);
    // A side-channel request and its answer: status and data; false when none came within ms.
    bool SideChannel(int command, int* status, std::string* data, int ms = 5000);
    void Signal(int signal);
    // Waits for the exit (reading stderr meanwhile); the exit code, -1 when it did not end in time.
    int Wait(int ms);
    const std::string& Output() const { return output; }

  private:
    void ReadOutput(int ms);

    pid_t pid = -1;
    int input = -1;
    int errors = -1;
    int side = -1;
    std::string output;
    int exitCode = -1;
};
