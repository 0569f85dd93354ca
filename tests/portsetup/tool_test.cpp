// qvx-portsetup end to end: the tool writes through the built library, the test reads back
// through the same library (and the other way round).
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "port_setup_test_support.h"

namespace portsetup::test {
namespace {

// Runs qvx-portsetup as a child process and compares its output and exit code with what the port
// setup library finds in the store. Each command gets a process of its own, so nothing passes from
// one to the next but what was stored. ConfigString, ConfigNumber and the fixture's helpers read
// that store from inside the test. Order matters: the first port added becomes KVRPRT001, and
// later commands name it literally.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

class ToolTest : public PortStoreTest {
  protected:
    void SetUp() override {
        PortStoreTest::SetUp();
        // The shells that popen starts inherit this value; an assignment handed to Run replaces it
        // for that one command.
        setenv("ProgramFiles", QVX_TEST_PROGRAM_FILES, 1);
    }

    // Runs the tool with a shell-quoted argument string, after optional variable assignments;
    // stderr is dropped.
    ToolRun Run(const std::string& arguments, const std::string& environment = "") {
        // Assignments must stand before the program's path, or the shell would pass them on as
        // arguments. Nothing is escaped here, so callers quote blanks and empty arguments
        // themselves.
        std::string command = environment + " " + std::string(QVX_TEST_BIN_DIR) + "/qvx-portsetup " +
                              arguments + " 2>/dev/null";
        ToolRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return run;
        char chunk[512];
        size_t n;
        // Reads to the end of the output before pclose, so the tool is not cut off while still
        // writing. Appending by count needs no terminator in the chunk.
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            run.output.append(chunk, n);
        int status = pclose(pipe);
        // A shell that did not exit normally gives -1, as a failed popen does, and no test here
        // expects that code.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    std::u16string ConfigString(const char16_t* port, uint32_t number) {
        // Zeroed because a failed expectation does not leave the function: a call that writes
        // nothing then yields an empty string, not stray memory.
        char16_t buffer[260] = {};
        uint32_t count = 260;
        EXPECT_EQ(api->getPortConfigString(nullptr, port, number, &count, buffer), kPortSetupOk);
        return buffer;
    }
    uint32_t ConfigNumber(const char16_t* port, uint32_t number) {
        // A call that reports success without writing shows up as 57005 and cannot pass for a
        // stored 0.
        uint32_t value = 0xDEAD;
        EXPECT_EQ(api->getPortConfigNumber(nullptr, port, number, &value), kPortSetupOk);
        return value;
    }
};

TEST_F(ToolTest, AddPortRegistersANetworkPortThatTheLibraryReads) {
    ToolRun run = Run("add-port --type NET --address 127.0.0.1:9100");
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "KVRPRT001\n");
    EXPECT_EQ(ConfigNumber(u"KVRPRT001", 0), 4u);  // connection type NET
    EXPECT_EQ(ConfigString(u"KVRPRT001", 1), u"127.0.0.1:9100");
    EXPECT_EQ(ConfigNumber(u"KVRPRT001", 2), 0u);
    uint32_t deviceType = 0;
    EXPECT_EQ(ReadCustomNumber(u"KVRPRT001", u"XRN.Port.DeviceType", deviceType), kPortSetupOk);
    EXPECT_EQ(deviceType, 1u);

    EXPECT_EQ(Run("add-port --type NET --address 127.0.0.1:9101 --family VJ").output, "KVRPRT002\n");
    // --name updates a port that exists and refuses one that does not.
    run = Run("add-port --name KVRPRT001 --type DHCP --address printer.local:9100");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ConfigNumber(u"KVRPRT001", 0), 6u);
    EXPECT_EQ(ConfigString(u"KVRPRT001", 1), u"printer.local:9100");
    EXPECT_EQ(Run("add-port --name KVRPRT077 --type NET --address h:1").exitCode, 4);
    // Two names show that the update of KVRPRT001 made no new port and that the refused KVRPRT077
    // was not created.
    EXPECT_EQ(ListPorts(), (std::vector<std::u16string>{u"KVRPRT001", u"KVRPRT002"}));
}

TEST_F(ToolTest, ValuesRoundTripThroughTheTool) {
    ASSERT_EQ(Run("add").output, "KVRPRT001\n");
    // The remote has its own numbering: its first port is KVRPRT001 too, although the local store
    // already has one.
    ASSERT_EQ(Run("--remote 10.0.0.9:2291 add").output, "KVRPRT001\n");
    struct Case {
        std::string set, get, expected;
    };
    // Input and output forms may differ: 0xFFFFFFFF, the largest 32-bit number, comes back in
    // decimal, and 00FF1b comes back in lower case.
    const Case cases[] = {
        {"set-config KVRPRT001 5 number 9600", "get-config KVRPRT001 5 number", "9600\n"},
        {"set-config KVRPRT001 4 string 'TM Model 20'", "get-config KVRPRT001 4 string", "TM Model 20\n"},
        {"set-custom KVRPRT001 XRN.Control.TimeoutPrinting number 0xFFFFFFFF",
         "get-custom KVRPRT001 XRN.Control.TimeoutPrinting number", "4294967295\n"},
        {"set-custom KVRPRT001 XRN.Id.ModelName string 'caf\xc3\xa9'",
         "get-custom KVRPRT001 XRN.Id.ModelName string", "caf\xc3\xa9\n"},
        {"set-custom KVRPRT001 XRN.Port.Resolution binary 00FF1b",
         "get-custom KVRPRT001 XRN.Port.Resolution binary", "00ff1b\n"},
        {"--remote 10.0.0.9:2291 set-custom KVRPRT001 remote number 7",
         "--remote 10.0.0.9:2291 get-custom KVRPRT001 remote number", "7\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Run(c.set).exitCode, 0) << c.set;
        ToolRun run = Run(c.get);
        EXPECT_EQ(run.exitCode, 0) << c.get;
        EXPECT_EQ(run.output, c.expected) << c.get;
    }
    // What the tool wrote is what the library reads.
    EXPECT_EQ(ConfigNumber(u"KVRPRT001", 5), 9600u);
    uint8_t bytes[8];
    // Goes in as the room in bytes and comes back as the length, here 3, which then bounds the
    // comparison.
    uint32_t size = 8;
    ASSERT_EQ(api->getCustomValueBinary(nullptr, u"KVRPRT001", u"XRN.Port.Resolution", &size, bytes),
              kPortSetupOk);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), (std::vector<uint8_t>{0x00, 0xFF, 0x1B}));

    // Config values come first, by number, although 5 was set before 4. The value set under
    // --remote does not appear, since it belongs to the other KVRPRT001.
    EXPECT_EQ(Run("show KVRPRT001").output,
              "config 4 string TM Model 20\n"
              "config 5 number 9600\n"
              "custom XRN.Control.TimeoutPrinting number 4294967295\n"
              "custom XRN.Id.ModelName string caf\xc3\xa9\n"
              "custom XRN.Port.Resolution binary 00ff1b\n");
    EXPECT_EQ(Run("del-custom KVRPRT001 XRN.Id.ModelName").exitCode, 0);
    EXPECT_EQ(Run("get-custom KVRPRT001 XRN.Id.ModelName string").exitCode, 4);
    EXPECT_EQ(Run("list").output, "KVRPRT001\n");
    EXPECT_EQ(Run("del-port KVRPRT001").exitCode, 0);
    EXPECT_EQ(Run("list").output, "");
}

TEST_F(ToolTest, BadCommandLinesAndFailuresGiveTheirExitCodes) {
    ASSERT_EQ(Run("add").exitCode, 0);
    struct Case {
        std::string arguments;
        int exitCode;
        std::string environment = "";
    };
    // Code 2 is for a command line that is refused, such as 4294967296, one more than 32 bits
    // hold, or the odd digit count of abc. Code 4 is for something not found: KVRPRT001 exists but
    // has no value 5, while KVRPRT404 does not exist at all. The frobnicate row with a bad
    // ProgramFiles still gives 2, not the 3 that list gives, so the command is judged first.
    const Case cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"get-config KVRPRT001 5", 2},
        {"set-config KVRPRT001 21 number 1", 2},
        {"set-config KVRPRT001 5 number 12x", 2},
        {"set-config KVRPRT001 5 number 4294967296", 2},
        {"set-config KVRPRT001 5 binary 00", 2},
        {"set-custom KVRPRT001 K binary abc", 2},
        {"add-port --type XYZ --address a:1", 2},
        {"add-port --type NET", 2},
        {"get-config KVRPRT001 5 number", 4},
        {"get-config KVRPRT404 5 number", 4},
        {"set-custom KVRPRT404 K number 1", 4},
        {"set-custom KVRPRT001 '' number 1", 1},
        {"list", 3, "ProgramFiles=/nonexistent"},
        {"frobnicate", 2, "ProgramFiles=/nonexistent"},
        {"list", 1, "QUORVEX_PORT_STORE=/dev/null/ports.db"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(c.arguments, c.environment).exitCode, c.exitCode)
            << c.environment << " " << c.arguments;
}

}  // namespace
}  // namespace portsetup::test
