/*
 * Sorts a tool's arguments into standard options, which are answered at once, and the rest, which
 * are kept in order for the tool. Parse comes first; when it returns false, the code from Help or
 * Version is in exitCode_. UsageError stores nothing, so its caller must pass on the code it
 * returns.
 */
#include "common/command_line.h"

#include <cstdio>

namespace qvxtool {

namespace {

int Printed(std::FILE* out) {
    // Flushing first makes a write error in buffered text show here; ferror also reports one from
    // an earlier write.
    return std::fflush(out) == 0 && std::ferror(out) == 0 ? kExitOk : 1;
}

}  // namespace

const char* ProjectVersion() {
    return QVX_PROJECT_VERSION;
}

CCommandLine::CCommandLine(const char* tool, const char* usage) : tool_(tool), usage_(usage) {}

CCommandLine::~CCommandLine() = default;

bool CCommandLine::Parse(int argc, char** argv) {
    arguments_.clear();
    bool own = false;  // after "--"
    firstLiteral_ = size_t(-1);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (own) {
            arguments_.push_back(argument);
        } else if (argument == "--") {
            own = true;
            // For "TOOL a -- --help" this is 1: "--" itself is not stored, and "--help" becomes
            // argument 1.
            firstLiteral_ = arguments_.size();
        } else if (argument == "--help" || argument == "-h") {
            exitCode_ = Help();
            return false;
        } else if (argument == "--version") {
            exitCode_ = Version();
            return false;
        } else {
            arguments_.push_back(argument);
        }
    }
    if (!own)
        firstLiteral_ = arguments_.size();
    return true;
}

int CCommandLine::Help() const {
    std::fputs(usage_.c_str(), stdout);
    return Printed(stdout);
}

int CCommandLine::Version() const {
    std::printf("%s (Quorvex) %s\n", tool_.c_str(), ProjectVersion());
    return Printed(stdout);
}

int CCommandLine::UsageError(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n%s", tool_.c_str(), message.c_str(), usage_.c_str());
    return kExitUsage;
}

}  // namespace qvxtool
