/*
 * Runs the qvx-modeldb program as a separate process and judges it by its exit code, its error
 * text and the files it writes. Each test gets its own scratch folder from the fixture, and Run
 * captures both output streams there. The tests expect 0 for success, 1 for bad content, 2 for
 * wrong usage and 3 for a file that cannot be opened or written. Expected encodings come from the
 * Encode helper, so the program is compared with a second implementation rather than with itself.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "model/model_test_support.h"

namespace qvx {
namespace {

// The macro must expand to a string literal, because it is joined to the next literal at compile
// time.
const std::string kTool = QVX_TEST_BIN_DIR "/qvx-modeldb";
const std::string kSource = QVX_TEST_SOURCE_DIR "/data/Quorvex.xml";

struct RunResult {
    // Exit code of the program, or -1 if the shell did not exit normally.
    int code;
    std::string out;
    std::string err;
};

class ModelDbTool : public ::testing::Test {
  protected:
    // The command goes through a shell, which splits the arguments at spaces and handles the
    // redirections. Both capture files are overwritten by every call, so their text is copied into
    // the result before returning.
    RunResult Run(const std::string& arguments) {
        const std::string command =
            kTool + " " + arguments + " > " + dir.File("out.txt") + " 2> " + dir.File("err.txt");
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::ReadBytes(dir.File("out.txt")),
                test::ReadBytes(dir.File("err.txt"))};
    }
    test::ScratchDir dir;
};

TEST_F(ModelDbTool, RoundTripsTheShippedDataByteForByte) {
    // ASSERT stops the test here, since the comparisons below need the encoded file.
    ASSERT_EQ(Run("encode " + kSource + " " + dir.File("Quorvex.dat")).code, 0);
    const std::string encoded = test::ReadBytes(dir.File("Quorvex.dat"));
    EXPECT_EQ(encoded, test::Encode(test::ReadBytes(kSource)));
    EXPECT_EQ(encoded, test::ReadBytes(QVX_TEST_LIB_DIR "/Quorvex.dat"));  // what the build installs
    ASSERT_EQ(Run("decode " + dir.File("Quorvex.dat") + " " + dir.File("back.xml")).code, 0);
    EXPECT_EQ(test::ReadBytes(dir.File("back.xml")), test::ReadBytes(kSource));
    const RunResult check = Run("check " + dir.File("Quorvex.dat"));  // encoded input is recognised
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(Run("check " + kSource).code, 0);
}

// Each case pairs a small document with a fragment of the message it must cause. All but the "no
// generic entry" case include the 10000 device, so its absence does not add a second problem.
TEST_F(ModelDbTool, ReportsTheProblemsOfABrokenFile) {
    const std::string generic = "<Device ModelID=\"10000\" ModelName=\"Printer\"/>";
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"unknown element", "<M>" + generic + "<Device ModelID=\"5\"><EnableAsb BaseASB=\"1\"/></Device></M>",
         "unknown element <EnableAsb>"},
        {"unknown attribute",
         "<M>" + generic + "<Device ModelID=\"5\"><EnableASB BaseAsb=\"1\"/></Device></M>",
         "unknown attribute BaseAsb"},
        {"unknown real-time status item",
         "<M>" + generic + "<Device ModelID=\"5\"><OfflineCommand_DLEEOT n9=\"1\"/></Device></M>",
         "unknown attribute n9"},
        {"number that does not read",
         "<M>" + generic + "<Device ModelID=\"5\"><DMATransfer Value=\"1x\"/></Device></M>",
         "Value=\"1x\" is not a number"},
        {"identifier that does not read", "<M>" + generic + "<Device ModelID=\"3O\"/></M>",
         "ModelID=\"3O\" is not a number"},
        {"bad pair list",
         "<M>" + generic + "<Device ModelID=\"5\"><BitCustomize Value=\"1:2,3\"/></Device></M>",
         "is not a list of pairs"},
        {"bad bit list",
         "<M>" + generic + "<Device ModelID=\"5\"><BitCustomizeReverseBit Value=\"10:2\"/></Device></M>",
         "expects two digits"},
        {"duplicate identifier without a name",
         "<M>" + generic + "<Device ModelID=\"5\" ModelName=\"A\"/><Device ModelID=\"5\"/></M>",
         "ModelID 5 is shared with other devices but has no ModelName"},
        {"duplicate identifier and name",
         "<M>" + generic +
             "<Device ModelID=\"5\" ModelName=\"A\"/><Device ModelID=\"5\" ModelName=\"A\"/></M>",
         "repeats an earlier entry"},
        {"no generic entry", "<M><Device ModelID=\"5\"/></M>", "no generic entry"},
        {"declaration", "<?xml version=\"1.0\"?><M>" + generic + "</M>", "declaration"},
        {"zero byte", "<M>" + generic + std::string(1, '\0') + "</M>", "zero byte at offset"},
        {"long value",
         "<M>" + generic + "<Device ModelID=\"5\" ModelName=\"" + std::string(300, 'A') + "\"/></M>",
         "value of 300 characters is cut to 259"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteBytes(dir.File("broken.xml"), c.text);
        const RunResult check = Run("check " + dir.File("broken.xml"));
        EXPECT_EQ(check.code, 1);
        // Only a fragment is searched for, so the surrounding wording and further messages do not
        // matter.
        EXPECT_NE(check.err.find(c.message), std::string::npos) << check.err;
        const RunResult encode = Run("encode " + dir.File("broken.xml") + " " + dir.File("broken.dat"));
        EXPECT_EQ(encode.code, 1);
        // Encoding must refuse bad content without leaving an output file. The cases share one
        // folder, so a file left by one case would also fail the later ones.
        EXPECT_FALSE(std::filesystem::exists(dir.File("broken.dat")));
    }
}

TEST_F(ModelDbTool, UsageAndFileErrors) {
    EXPECT_EQ(Run("").code, 2);
    EXPECT_EQ(Run("shuffle a b").code, 2);
    EXPECT_EQ(Run("encode only-one").code, 2);
    const RunResult missing = Run("check " + dir.File("missing.xml"));
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
    // An empty file can be opened, so it counts as bad content (1), unlike the missing file above
    // (3).
    test::WriteBytes(dir.File("empty.xml"), "");
    const RunResult empty = Run("check " + dir.File("empty.xml"));
    EXPECT_EQ(empty.code, 1);
    EXPECT_NE(empty.err.find("empty file"), std::string::npos);
    // The input is the same good source as in the round trip, so the 3 must come from the output
    // path, whose parent folders do not exist.
    EXPECT_EQ(Run("encode " + kSource + " " + dir.File("no/such/folder/x.dat")).code, 3);
}

}  // namespace
}  // namespace qvx
