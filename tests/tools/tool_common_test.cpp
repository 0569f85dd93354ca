// What the tools share: the split of the standard options from a tool's own arguments, the JSON
// line of --json, and the words for every result code of the public header.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/json_line.h"
#include "common/result_text.h"

namespace {

using qvxtool::CCommandLine;
using qvxtool::CJsonLine;

struct ParseCase {
    std::vector<std::string> argv;  // after the program name
    bool goesOn;                    // false: a standard option ended the tool
    std::vector<std::string> arguments;
    size_t firstLiteral;
};

TEST(CommandLine, StandardOptionsAreTakenOutUntilTheDoubleDash) {
    const ParseCase cases[] = {
        {{}, true, {}, 0},
        {{"status", "PORT"}, true, {"status", "PORT"}, 2},
        {{"status", "--json", "PORT"}, true, {"status", "--json", "PORT"}, 3},
        {{"print", "P", "--", "--help"}, true, {"print", "P", "--help"}, 2},
        {{"--", "--version", "--"}, true, {"--version", "--"}, 0},
        {{"print", "--help", "--bogus"}, false, {}, 0},
        {{"-h"}, false, {}, 0},
        {{"x", "--version"}, false, {}, 0},
        {{"--helpme", "-hx"}, true, {"--helpme", "-hx"}, 2},
    };
    for (const ParseCase& c : cases) {
        std::vector<std::string> storage = {"tool"};
        storage.insert(storage.end(), c.argv.begin(), c.argv.end());
        std::vector<char*> argv;
        for (std::string& each : storage)
            argv.push_back(each.data());
        // Help and version print to standard output; the test only reads what Parse decided.
        testing::internal::CaptureStdout();
        CCommandLine line("tool", "usage: tool\n");
        const bool goesOn = line.Parse(int(argv.size()), argv.data());
        const std::string printed = testing::internal::GetCapturedStdout();
        std::string shown;
        for (const std::string& each : c.argv)
            shown += each + " ";
        ASSERT_EQ(goesOn, c.goesOn) << shown;
        if (!goesOn) {
            EXPECT_EQ(line.ExitCode(), 0) << shown;
            EXPECT_FALSE(printed.empty()) << shown;
            continue;
        }
        EXPECT_EQ(printed, "") << shown;
        EXPECT_EQ(line.Arguments(), c.arguments) << shown;
        EXPECT_EQ(line.FirstLiteral(), c.firstLiteral) << shown;
    }
}

TEST(CommandLine, UsageErrorSaysWhatIsWrongThenTheUsage) {
    CCommandLine line("tool", "usage: tool THING\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(line.UsageError("no thing"), qvxtool::kExitUsage);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tool: no thing\nusage: tool THING\n");
}

TEST(JsonLine, FieldsInOrderTextsEscaped) {
    CJsonLine line;
    line.Text("port", "pipe://QK/\"A\"\\B").Number("n", -5).Decimal("t", 1.23456, 3).Boolean("b", false);
    line.Null("none").TextList("family", {"QK", "VJ"}).Text("c", std::string("\x01\n\t", 3));
    EXPECT_EQ(line.Line(),
              "{\"port\":\"pipe://QK/\\\"A\\\"\\\\B\",\"n\":-5,\"t\":1.235,\"b\":false,\"none\":null,"
              "\"family\":[\"QK\",\"VJ\"],\"c\":\"\\u0001\\n\\t\"}\n");
    EXPECT_EQ(CJsonLine().Line(), "{}\n");
    EXPECT_EQ(CJsonLine().TextList("e", {}).Line(), "{\"e\":[]}\n");
}

// Every result code that the public header names has words, so that no tool prints a bare number
// for a code that a later change adds.
TEST(ResultText, EveryCodeOfThePublicHeaderHasWords) {
    std::ifstream header(QVX_TEST_SOURCE_DIR "/include/quorvex/quorvex.h");
    ASSERT_TRUE(header);
    const std::regex define(R"(#define (QVX_OK|QVX_E_\w+) (0x[0-9a-fA-F]+)u)");
    std::string text;
    int codes = 0;
    while (std::getline(header, text)) {
        std::smatch match;
        if (!std::regex_search(text, match, define))
            continue;
        ++codes;
        const uint32_t code = uint32_t(std::stoul(match[2].str(), nullptr, 16));
        EXPECT_NE(qvxtool::LibraryResultWords(code), nullptr) << match[1];
        const std::string shown = qvxtool::LibraryResultText(code);
        EXPECT_NE(shown.find(match[2].str().substr(2)), std::string::npos) << shown;
    }
    EXPECT_GE(codes, 20);
}

TEST(ResultText, TheTwoCodeSpacesKeepTheirOwnWords) {
    // The same number means different things to the library and to the port store.
    EXPECT_EQ(qvxtool::LibraryResultText(0x80000006u),
              "out of resources, the lock not confirmed in time, or the power did not come on (0x80000006)");
    EXPECT_EQ(qvxtool::PortStoreResultText(0x80000006u), "no free port name left (0x80000006)");
    EXPECT_EQ(qvxtool::PortStoreResultText(0x20000008u), "no such port (0x20000008)");
    EXPECT_EQ(qvxtool::LibraryResultWords(0x12345678u), nullptr);
    EXPECT_EQ(qvxtool::LibraryResultText(0x12345678u), "result 0x12345678");
}

}  // namespace
