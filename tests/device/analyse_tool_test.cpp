// `quorvex analyse` on small print files: one line per unit with its offset, length and kind, the
// same as JSON objects, and the exit code telling whether the file ends inside a command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The exit code stays -1 when the tool could not be started or was ended by a signal.
struct ToolRun {
    int exitCode = -1;
    std::vector<std::string> lines;
};

ToolRun Analyse(const std::string& bytes, const std::string& options) {
    // The process id keeps test processes that run side by side from using the same file.
    const std::string file = ::testing::TempDir() + "analyse-" + std::to_string(getpid()) + ".bin";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the tool opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    ToolRun run;
    FILE* out =
        popen((std::string(QVX_TEST_BIN_DIR) + "/quorvex analyse " + file + " " + options).c_str(), "r");
    if (out == nullptr)
        return run;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        run.lines.push_back(text);
    }
    // pclose waits for the tool, after its output has been read to the end; the status holds an
    // exit code only if it exited by itself.
    const int status = pclose(out);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::remove(file.c_str());
    return run;
}

// Drops leading spaces and shrinks each run to one, so the expected text doesn't depend on column
// widths.
std::string Squeeze(const std::string& line) {
    std::string out;
    for (char c : line)
        if (c != ' ' || (!out.empty() && out.back() != ' '))
            out.push_back(c);
    return out;
}

}  // namespace

TEST(AnalyseTool, ShowsEveryUnitWithItsKind) {
    // The length is given because the bytes include a zero, where a plain literal would end.
    const std::string bytes("\x1b@A\n\x1d\x6b\x04QVX\x00\x17\x1b\x63\x30\x04\x1b\x99\x10\x14\x05", 21);
    const ToolRun run = Analyse(bytes, "");
    ASSERT_EQ(run.exitCode, 0);
    std::vector<std::string> lines;
    // Starts at 1: the first line of output is not compared.
    for (size_t i = 1; i < run.lines.size(); ++i)
        lines.push_back(Squeeze(run.lines[i]));
    EXPECT_EQ(lines, (std::vector<std::string>{"0 2 command ESC @ (1B 40)", "2 1 print data 'A'",
                                               "3 1 control LF (0A)", "4 7 command GS k (1D 6B)",
                                               "11 1 page end ETB (17)", "12 4 sheet wait ESC c (1B 63)",
                                               "16 2 unrecognised ESC 99 (1B 99)",
                                               "18 2 unrecognised DLE 14 (10 14)", "20 1 print data 05"}));
}

TEST(AnalyseTool, JsonAndACommandCutShort) {
    const std::string bytes("A\x1d\x76\x30\x00\x02\x00\x01\x00\xaa", 10);
    const ToolRun run = Analyse(bytes, "--json");
    EXPECT_EQ(run.exitCode, 1);
    // Two data bytes are announced and one is there: 8 + 1 = 9 bytes, 1 owed.
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{
                  R"({"offset":0,"length":1,"kind":"print data","byte":"41"})",
                  R"({"offset":1,"length":9,"kind":"unfinished","prefix":"1D","command":"76","owed":1})"}));
}
