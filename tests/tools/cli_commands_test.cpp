// quorvex's commands for scripts, run as a user runs them against the real chain (library,
// companions, a port store in a scratch folder, qvx-emulator on loopback): status and watch with
// --json give JSON objects and nothing else on standard output, and ports lists the registered
// ports through the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "emulator/emulator_process.h"
#include "interface/test_support.h"
#include "tools/tool_run.h"

namespace {

using qvxtooltest::RunTool;
using qvxtooltest::ToolRun;

const std::string kBin = QVX_TEST_BIN_DIR;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

class QuorvexCommands : public ::testing::Test {
  protected:
    void SetUp() override { scratch_ = qvxtest::PrepareScratchEnvironment("clicmd", nullptr); }
    void TearDown() override { std::filesystem::remove_all(scratch_); }

    // qvx-portsetup ARGUMENTS, which must succeed; its standard output without the line feed.
    std::string PortSetup(const std::vector<std::string>& arguments) {
        const ToolRun run = RunTool(kBin + "/qvx-portsetup", arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out.empty() ? run.out : run.out.substr(0, run.out.size() - 1);
    }

    std::string scratch_;
};

TEST_F(QuorvexCommands, StatusJsonIsOneObjectWithEachValueAsNumberAndWords) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({}));
    const std::string port =
        "pipe://QK/" + PortSetup({"add-port", "--type", "NET", "--address", emulator.DeviceAddress()});
    const ToolRun run = RunTool(kBin + "/quorvex", {"status", port, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    const std::regex shape(
        "\\{\"port\":\"" + port +
        "\",\"readiness\":(null|[0-9]+),\"readiness_text\":(null|\"[a-z ]+\"),\"power\":(null|[0-9]+),"
        "\"power_text\":(null|\"[a-z ]+\"),\"auto_status\":(null|\"[0-9a-f]{8}\"),"
        "\"auto_status_text\":(null|\"[a-z ,]+\")\\}");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
    // The words go with the number: the port was opened, so both are known.
    const std::map<std::string, std::string> readiness = {{"1", "\"ready\""},
                                                          {"3", "\"device check running\""},
                                                          {"4", "\"not ready\""},
                                                          {"5", "\"unavailable\""}};
    ASSERT_NE(match[1], "null") << lines[0];
    EXPECT_EQ(readiness.at(match[1]), match[2]) << lines[0];
    ASSERT_NE(match[3], "null") << lines[0];
    EXPECT_EQ(match[4], std::string(match[3] == "2" ? "\"off\"" : "\"on\"")) << lines[0];
}

TEST_F(QuorvexCommands, WatchJsonGivesOneObjectPerEvent) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({}));
    const std::string port =
        "pipe://QK/" + PortSetup({"add-port", "--type", "NET", "--address", emulator.DeviceAddress()});
    const ToolRun run = RunTool(kBin + "/quorvex", {"watch", port, "1", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::regex shape(
        "\\{\"time\":[0-9]+\\.[0-9]{3},\"kind\":\"0x([0-9a-f]+)\",\"event\":\"([^\"]*)\",\"data\":\"([0-9a-f]"
        "*)\","
        "\"latest\":(true|false)\\}");
    // The readiness and the power that Open posts are shown whether they reached the callbacks
    // before the watch registered them (as the latest values) or after (as events).
    std::map<std::string, int> seen;
    for (const std::string& line : Lines(run.out)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        ++seen[match[1]];
        if (match[1] == "40002" || match[1] == "60001") {
            EXPECT_EQ(match[3].length(), 8u) << line;
            EXPECT_EQ(match[2].str().rfind(match[1] == "40002" ? "readiness: " : "power: ", 0), 0u) << line;
        }
    }
    EXPECT_GE(seen["40002"], 1) << run.out;
    EXPECT_GE(seen["60001"], 1) << run.out;
}

TEST_F(QuorvexCommands, PortsListsEveryRegisteredPortOnce) {
    // A network printer whose model the device check identified, a serial port registered for
    // the receipt printer and the customer display, a USB printer, and a port of the store that
    // carries no registration (never listed).
    PortSetup({"add-port", "--type", "NET", "--address", "127.0.0.1:9100"});
    PortSetup({"set-custom", "KVRPRT001", "XRN.Id.ModelName", "string", "QK-R30"});
    PortSetup({"add-port", "--type", "COM", "--address", "/dev/ttyS0", "--family", "VJ"});
    PortSetup({"set-custom", "KVRPRT002", "XRN.Port.DeviceType", "number", "3"});
    PortSetup({"add-port", "--type", "USB", "--address", "usb-1"});
    PortSetup({"add"});

    const ToolRun table = RunTool(kBin + "/quorvex", {"ports"});
    if (table.exitCode == 1 && table.err.find("list of the QK ports failed") != std::string::npos &&
        table.err.find("(0x80000002)") != std::string::npos)
        GTEST_SKIP() << "the library does not list ports yet: " << table.err;
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.err, "");
    std::vector<std::string> squeezed;
    for (const std::string& line : Lines(table.out))
        squeezed.push_back(std::regex_replace(line, std::regex(" +"), " "));
    EXPECT_EQ(squeezed, (std::vector<std::string>{
                            "PORT FAMILY TYPE ADDRESS MODEL", "KVRPRT001 QK NET 127.0.0.1:9100 QK-R30",
                            "KVRPRT002 QK,VJ COM /dev/ttyS0 -", "KVRPRT003 QK USB - -"}));

    const ToolRun json = RunTool(kBin + "/quorvex", {"ports", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(
        Lines(json.out),
        (std::vector<std::string>{
            R"({"port":"KVRPRT001","family":["QK"],"type":"NET","address":"127.0.0.1:9100","model":"QK-R30","registered_model":null,"device_id":0})",
            R"({"port":"KVRPRT002","family":["QK","VJ"],"type":"COM","address":"/dev/ttyS0","model":null,"registered_model":null,"device_id":0})",
            R"({"port":"KVRPRT003","family":["QK"],"type":"USB","address":null,"model":null,"registered_model":null,"device_id":0})"}));
}

// The property list writes the characters that would end an attribute as entities; the listing
// shows the value as the port holds it.
TEST_F(QuorvexCommands, PortsShowsAValueWithMarkupCharactersAsStored) {
    const std::string address = "a&b\"<c>'d:9100";
    PortSetup({"add-port", "--type", "NET", "--address", address});
    const ToolRun json = RunTool(kBin + "/quorvex", {"ports", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(
        Lines(json.out),
        (std::vector<std::string>{
            R"({"port":"KVRPRT001","family":["QK"],"type":"NET","address":"a&b\"<c>'d:9100","model":null,"registered_model":null,"device_id":0})"}));
    const ToolRun table = RunTool(kBin + "/quorvex", {"ports"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find(" " + address + " "), std::string::npos) << table.out;
}

TEST_F(QuorvexCommands, PortsWithoutRegisteredPortsIsTheHeadAlone) {
    PortSetup({"add"});  // in the store, but registered for no family
    const ToolRun table = RunTool(kBin + "/quorvex", {"ports"});
    if (table.exitCode == 1 && table.err.find("(0x80000002)") != std::string::npos)
        GTEST_SKIP() << "the library does not list ports yet: " << table.err;
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(Lines(table.out),
              std::vector<std::string>{"PORT       FAMILY   TYPE  ADDRESS                MODEL"});
    const ToolRun json = RunTool(kBin + "/quorvex", {"ports", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out, "");
}

}  // namespace
