// `quorvex print` against qvx-emulator, as a point-of-sale developer runs it: the device check of
// the tool's own process brings the printer to readiness, the job's pages are confirmed one by
// one, a stop is reported in words and recovered from, and the exit code says how it ended.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "emulator/emulator_process.h"
#include "interface/port_registration.h"
#include "interface/test_support.h"

namespace {

// The outcome of one run. exitCode keeps -1 when the tool could not be launched or did not exit
// normally, so neither expected code, 0 or 3, can match by accident.
struct ToolRun {
    int exitCode = -1;
    std::vector<std::string> lines;
};

class PrintToolTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { qvxtest::PrepareScratchEnvironment("printtool", nullptr); }

    // gtest builds a new fixture for each test, so each test gets its own emulator and port. The
    // emulator has to start first because the port is registered under its device address.
    void SetUp() override {
        ASSERT_TRUE(emulator_.Start({"--page-marks", "--speed", "20000"}));
        device_ = qvxtest::AddPort(4, qvxtest::ToWide(emulator_.DeviceAddress()));
        ASSERT_FALSE(device_.empty());
    }

    // Runs the tool on the data; onLine sees each line of its output (both streams) as it comes.
    ToolRun Print(const std::string& data, const std::string& options,
                  const std::function<void(const std::string&)>& onLine = nullptr) {
        const std::string file = ::testing::TempDir() + "print-" + std::to_string(getpid()) + ".bin";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the tool opens it. The process id in the name keeps test processes
        // running at the same time apart.
        std::ofstream(file, std::ios::binary) << data;
        std::string port;
        for (char16_t c : qvxtest::LocalName(device_))
            port.push_back(char(c));
        ToolRun run;
        FILE* out = popen(
            (std::string(QVX_TEST_BIN_DIR) + "/quorvex print " + port + " " + file + " " + options + " 2>&1")
                .c_str(),
            "r");
        if (out == nullptr)
            return run;
        // Output longer than 1023 characters without a newline arrives in pieces, each stored as a
        // line of its own, hence the check before a newline is stripped.
        char line[1024];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            run.lines.push_back(text);
            if (onLine)
                onLine(text);
        }
        // pclose waits for the process to end and returns a wait status, not the exit code: a 3
        // has to be unpacked by WEXITSTATUS, and an end by signal gives -1.
        const int status = pclose(out);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::remove(file.c_str());
        return run;
    }
    std::vector<std::string> Printed() {
        std::vector<std::string> text;
        // rfind at position 0 is a prefix test: "text PAGE 1" yields "PAGE 1", and entries that
        // start otherwise are skipped.
        for (const std::string& line : emulator_.Paper())
            if (line.rfind("text ", 0) == 0)
                text.push_back(line.substr(5));
        return text;
    }
    static bool Has(const ToolRun& run, const std::string& part) {
        for (const std::string& line : run.lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    static std::string All(const ToolRun& run) {
        std::string all;
        for (const std::string& line : run.lines)
            all += "\n  " + line;
        return all;
    }

    EmulatorProcess emulator_;
    std::u16string device_;
};

// Each page ends with byte 0x17. The first line of page 2 is 13 characters and a newline, 14 bytes
// in all, which is the offset the stop tests give for opening the cover.
const std::string kThreePages = "PAGE 1\n\x17PAGE 2 LINE A\nPAGE 2 LINE B\n\x17PAGE 3\n\x17";

TEST_F(PrintToolTest, ExitsWithZeroOnceTheLastPageIsConfirmed) {
    const ToolRun run = Print(kThreePages, "");
    EXPECT_EQ(run.exitCode, 0) << All(run);
    EXPECT_TRUE(Has(run, "page 1 of 3 printed")) << All(run);
    EXPECT_TRUE(Has(run, "page 3 of 3 printed")) << All(run);
    // The colon sets this message apart from the page lines: "page 3 of 3 printed" does not
    // contain it.
    EXPECT_TRUE(Has(run, ": printed")) << All(run);
    EXPECT_EQ(Printed(), (std::vector<std::string>{"PAGE 1", "PAGE 2 LINE A", "PAGE 2 LINE B", "PAGE 3"}));
}

TEST_F(PrintToolTest, ReportsAStopWaitsForTheCoverAndReprintsThePageInProgress) {
    ASSERT_EQ(emulator_.Control("at page 2 byte 14 cover open").rfind("ok", 0), 0u);
    const ToolRun run = Print(kThreePages, "", [this](const std::string& line) {
        // Someone closes the cover once the tool says why the job stopped.
        if (line.find("the printer stopped the job") != std::string::npos)
            emulator_.Control("cover close");
    });
    EXPECT_EQ(run.exitCode, 0) << All(run);
    EXPECT_TRUE(Has(run, "the printer stopped the job: offline, cover open")) << All(run);
    EXPECT_TRUE(Has(run, "restarting the job")) << All(run);
    // Page 2's interrupted start, then page 2 whole; pages 1 and 3 once.
    const std::vector<std::string> printed = Printed();
    const std::vector<std::string> interrupted = {"PAGE 1", "PAGE 2 LINE A", "PAGE 2 LINE A", "PAGE 2 LINE B",
                                                  "PAGE 3"};
    const std::vector<std::string> completed = {"PAGE 1",        "PAGE 2 LINE A", "PAGE 2 LINE B",
                                                "PAGE 2 LINE A", "PAGE 2 LINE B", "PAGE 3"};
    // Either amount of page 2 may be on paper before the stop: line A alone, giving A, A, B, or
    // both lines, giving A, B, A, B.
    EXPECT_TRUE(printed == interrupted || printed == completed) << All(run);
}

TEST_F(PrintToolTest, GivesUpAtAStopWithNoWait) {
    ASSERT_EQ(emulator_.Control("at page 2 byte 14 cover open").rfind("ok", 0), 0u);
    // No callback closes the cover here, so a tool that kept waiting would hold Print in its read
    // loop instead of ending with 3.
    const ToolRun run = Print(kThreePages, "--no-wait");
    EXPECT_EQ(run.exitCode, 3) << All(run);
    EXPECT_TRUE(Has(run, "the printer stopped the job: offline, cover open")) << All(run);
    EXPECT_FALSE(Has(run, ": printed")) << All(run);
}

}  // namespace
