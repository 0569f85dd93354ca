// Runs one of the built tools as a user's shell would, with standard output and standard error
// kept apart, and waits a bounded time for its end.
#pragma once

#include <string>
#include <vector>

namespace qvxtooltest {

struct ToolRun {
    int exitCode = -1;  // -1: ended by a signal, or ended by the test after the time ran out
    std::string out;
    std::string err;
};

// program is a path; the child gets the test's environment plus the NAME=VALUE pairs of
// environment. With outputPath, standard output goes to that file (for example /dev/full)
// instead of being read.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {}, const std::string& outputPath = "",
                int timeoutMs = 30000);

}  // namespace qvxtooltest
