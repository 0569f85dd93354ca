// The command-line conventions of every tool of the package:
//
//   TOOL --help | -h    the usage on standard output, exit code 0
//   TOOL --version      "TOOL (Quorvex) VERSION" on standard output, exit code 0
//   a wrong argument    "TOOL: what is wrong" and the usage on standard error, exit code 2
//   --                  ends the standard options: what follows is the tool's own, even "--help"
#pragma once

#include <string>
#include <vector>

namespace qvxtool {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

// The project's version as CMake knows it, for example "1.0.0.0".
const char* ProjectVersion();

class CCommandLine {
  public:
    // tool is the program's name as the user types it; usage the whole usage text, which ends
    // with a line feed.
    CCommandLine(const char* tool, const char* usage);
    virtual ~CCommandLine();

    // Takes the standard options out of argv. False when the tool is done (a standard option was
    // given): it then ends with ExitCode(). True otherwise, with the other arguments, in order,
    // in Arguments().
    bool Parse(int argc, char** argv);
    const std::vector<std::string>& Arguments() const { return arguments_; }
    // The index in Arguments() of the first argument that came after "--" (Arguments().size()
    // without one): from there on nothing is an option, whatever it looks like.
    size_t FirstLiteral() const { return firstLiteral_; }
    int ExitCode() const { return exitCode_; }

    // Each prints what the conventions say and returns the exit code that goes with it. Help and
    // Version return 1 when standard output cannot be written (a closed pipe, a full disk), so
    // that a script does not take a lost text for a printed one.
    int Help() const;
    int Version() const;
    int UsageError(const std::string& message) const;

  private:
    std::string tool_;
    std::string usage_;
    std::vector<std::string> arguments_;
    size_t firstLiteral_ = 0;
    int exitCode_ = kExitOk;
};

}  // namespace qvxtool
