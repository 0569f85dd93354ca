// The command-line conventions that every tool of the package keeps, run against the built
// programs: --help, --version, a wrong argument, "--" and the exit code of each, with what goes to
// standard output and what to standard error. One table row per tool and case.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interface/test_support.h"
#include "tools/tool_run.h"

namespace {

using qvxtooltest::RunTool;
using qvxtooltest::ToolRun;

struct Tool {
    const char* name;
    int usageExit;      // the exit code of a wrong command line: 2, and 1 for the CUPS filter and backend
    const char* usage;  // how its usage text begins
    const char* path = nullptr;  // where it is built, when not in the build tree's bin/
};

const Tool kTools[] = {
    {"quorvex", 2, "usage: quorvex "},
    {"qvx-portsetup", 2, "usage: qvx-portsetup "},
    {"qvx-modeldb", 2, "usage: qvx-modeldb "},
    {"qvx-emulator", 2, "usage: qvx-emulator "},
#ifdef QVX_TEST_HAVE_FILTER
    // The scheduler runs its filters with five or six arguments and counts any exit code but 0 as
    // a failed filter; its own filters answer a wrong command line with 1.
    {"rastertoquorvex", 1, "Usage: rastertoquorvex "},
#endif
#ifdef QVX_TEST_CUPS_BACKEND
    // The backend as well; its 2 would ask the scheduler for a password.
    {"quorvex", 1, "Usage: quorvex job-id ", QVX_TEST_CUPS_BACKEND},
#endif
};

std::string Program(const Tool& tool) {
    return tool.path != nullptr ? tool.path : std::string(QVX_TEST_BIN_DIR) + "/" + tool.name;
}

bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

class ToolConventions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { scratch = qvxtest::PrepareScratchEnvironment("toolconv", nullptr); }
    static void TearDownTestSuite() { std::filesystem::remove_all(scratch); }
    static std::string scratch;
};
std::string ToolConventions::scratch;

TEST_F(ToolConventions, HelpGoesToStandardOutputAndExitsZero) {
    for (const Tool& tool : kTools) {
        for (const char* option : {"--help", "-h"}) {
            if (tool.usageExit == 1 && std::string(option) == "-h")
                continue;  // the filter knows the long options only
            const ToolRun run = RunTool(Program(tool), {option});
            EXPECT_EQ(run.exitCode, 0) << Program(tool) << " " << option;
            EXPECT_TRUE(StartsWith(run.out, tool.usage)) << Program(tool) << " " << option << ":\n"
                                                         << run.out;
            EXPECT_EQ(run.err, "") << Program(tool) << " " << option;
            // The usage names the standard options themselves.
            EXPECT_NE(run.out.find("--version"), std::string::npos) << Program(tool);
        }
    }
}

TEST_F(ToolConventions, VersionIsTheProjectVersion) {
    for (const Tool& tool : kTools) {
        const ToolRun run = RunTool(Program(tool), {"--version"});
        EXPECT_EQ(run.exitCode, 0) << Program(tool);
        EXPECT_EQ(run.out, std::string(tool.name) + " (Quorvex) " QVX_TEST_PROJECT_VERSION "\n");
        EXPECT_EQ(run.err, "") << Program(tool);
    }
}

TEST_F(ToolConventions, AWrongArgumentGivesTheUsageOnStandardError) {
    for (const Tool& tool : kTools) {
        const ToolRun run = RunTool(Program(tool), {"--no-such-option"});
        EXPECT_EQ(run.exitCode, tool.usageExit) << Program(tool);
        EXPECT_EQ(run.out, "") << Program(tool);
        EXPECT_NE(run.err.find(tool.usage), std::string::npos) << Program(tool) << ":\n" << run.err;
    }
}

// A text that cannot be written is a failure, not a printed help (a closed pipe, a full disk).
TEST_F(ToolConventions, HelpThatCannotBeWrittenFails) {
    for (const Tool& tool : kTools) {
        for (const char* option : {"--help", "--version"}) {
            const ToolRun run = RunTool(Program(tool), {option}, {}, "/dev/full");
            EXPECT_EQ(run.exitCode, 1) << Program(tool) << " " << option;
        }
    }
}

// The cases of each tool's own command line: what it is given, how it ends, and a text that
// must stand in its standard output or standard error (empty: that stream must be empty).
struct Case {
    const char* tool;
    std::vector<std::string> arguments;
    int exitCode;
    const char* out;
    const char* err;
};

const Case kCases[] = {
    // A standard option anywhere before "--" ends the tool, also after a command.
    {"quorvex", {"print", "--help"}, 0, "usage: quorvex ", ""},
    {"qvx-portsetup", {"show", "KVRPRT001", "--help"}, 0, "usage: qvx-portsetup ", ""},
    {"qvx-modeldb", {"check", "--version"}, 0, "qvx-modeldb (Quorvex) ", ""},
    {"qvx-emulator", {"--pty", "--help"}, 0, "usage: qvx-emulator ", ""},
    // After "--" nothing is an option: "--help" is a file name, an unknown argument...
    {"qvx-modeldb", {"check", "--", "--help"}, 3, "", "cannot open --help: No such file or directory"},
    {"quorvex", {"analyse", "--", "--json"}, 2, "", "cannot read --json: No such file or directory"},
    {"qvx-emulator", {"--", "--help"}, 2, "", "unexpected argument '--help'"},
    {"qvx-portsetup",
     {"get-custom", "--", "KVRPRT404", "--help", "number"},
     4,
     "",
     "no such port (0x20000008)"},
    // No command, an unknown one, a wrong count, a bad value, an option another command has.
    {"quorvex", {}, 2, "", "quorvex: no command\nusage: quorvex "},
    {"qvx-portsetup", {}, 2, "", "qvx-portsetup: no command\nusage: qvx-portsetup "},
    {"qvx-modeldb", {}, 2, "", "qvx-modeldb: no command\nusage: qvx-modeldb "},
    {"quorvex", {"frobnicate"}, 2, "", "quorvex: unknown command 'frobnicate'\nusage: "},
    {"qvx-modeldb", {"shuffle", "a", "b"}, 2, "", "qvx-modeldb: unknown command 'shuffle'\nusage: "},
    {"quorvex", {"status"}, 2, "", "wrong number of arguments for status\nusage: "},
    {"quorvex", {"ports", "extra"}, 2, "", "wrong number of arguments for ports\nusage: "},
    {"qvx-modeldb", {"encode", "only-one"}, 2, "", "wrong number of arguments for encode\nusage: "},
    {"quorvex", {"watch", "pipe://QK/KVRPRT001", "soon"}, 2, "", "SECONDS must be a number"},
    {"quorvex",
     {"print", "pipe://QK/KVRPRT001", "file", "--bogus"},
     2,
     "",
     "unknown option --bogus for print"},
    {"quorvex", {"status", "pipe://QK/KVRPRT001", "--no-wait"}, 2, "", "unknown option --no-wait for status"},
    {"quorvex", {"demo", "pipe://QK/KVRPRT001", "--control"}, 2, "", "--control needs an address"},
    {"qvx-portsetup", {"--remote"}, 2, "", "missing address after --remote\nusage: "},
    // The commands that go through the print library keep the same conventions.
    {"qvx-portsetup", {"register"}, 2, "", "register takes FILE.xml [--family QK|VJ|WY]\nusage: "},
    {"qvx-portsetup", {"register", "a.xml", "--family", "ZZ"}, 2, "", "register takes FILE.xml"},
    {"qvx-portsetup", {"list", "--family", "ZZ"}, 2, "", "list takes --family QK|VJ|WY\nusage: "},
    {"qvx-portsetup", {"export"}, 2, "", "export takes NAME\nusage: "},
    {"qvx-portsetup", {"unregister", "ZZ/KVRPRT001"}, 2, "", "NAME must be QK/NAME, VJ/NAME, WY/NAME"},
    {"qvx-portsetup",
     {"register", "--", "--help"},
     2,
     "",
     "register: cannot read --help: No such file or directory"},
    {"qvx-emulator", {"--speed", "fast"}, 2, "", "--speed needs a number, not 'fast'\nusage: "},
    {"qvx-emulator", {"--listen"}, 2, "", "--listen needs a value\nusage: "},
    // A failure names its cause in words beside the code.
    // (A port that the store does not hold cannot be opened; one that names no device can.)
    {"quorvex",
     {"status", "pipe://QK/KVRPRT404"},
     1,
     "",
     "open pipe://QK/KVRPRT404 failed: general failure (0x80060004)"},
    {"quorvex", {"status", "pipe://QK/KVRPRT404", "--json"}, 1, "", "failed: general failure (0x80060004)"},
    {"qvx-portsetup",
     {"get-config", "KVRPRT404", "5", "number"},
     4,
     "",
     "get-config: no such port (0x20000008)"},
    // An empty description, refused by the library in the words of its result code.
    {"qvx-portsetup",
     {"register", "/dev/null"},
     1,
     "",
     "register: invalid parameter (a missing value, a wrong size, a name, key or description that "
     "cannot be read) (0x80000003)"},
    {"qvx-portsetup",
     {"unregister", "VJ/KVRPRT404"},
     3,
     "",
     "unregister: a component of the package is not available (port service or port setup library), or "
     "the port store has no such port or value (0x80000002)"},
};

TEST_F(ToolConventions, EachToolsOwnCommandLine) {
    for (const Case& c : kCases) {
        std::string line = c.tool;
        for (const std::string& argument : c.arguments)
            line += " " + argument;
        const ToolRun run = RunTool(std::string(QVX_TEST_BIN_DIR) + "/" + c.tool, c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << line << "\nout: " << run.out << "\nerr: " << run.err;
        for (const auto& [expected, actual, stream] : {std::tuple{std::string(c.out), run.out, "out"},
                                                       std::tuple{std::string(c.err), run.err, "err"}}) {
            if (expected.empty())
                EXPECT_EQ(actual, "") << line << " (standard " << stream << ")";
            else
                EXPECT_NE(actual.find(expected), std::string::npos)
                    << line << " (standard " << stream << "): wanted \"" << expected << "\" in\n"
                    << actual;
        }
    }
}

}  // namespace
