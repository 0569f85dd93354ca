// The quorvex backend run as CUPS runs it, against the emulator through the real library and
// companions: what it does with good jobs, cancelled jobs and bad input, which lines it writes
// and which exit code it gives, and its side-channel answers.
#include <cups/backend.h>
#include <cups/sidechannel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cups/backend_process.h"
#include "emulator/emulator_process.h"

namespace {

using namespace std::string_literals;

std::string RunCommand(const std::string& command, int* code) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t got = 0;
    while (pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// One page of text with its cut and page mark.
std::string Page(const std::string& text) {
    return text + "\n\x1dV\x42\x00\x17"s;
}

class Backend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qvx-backend-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Opened up for the case that runs the backend as another user.
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/locks").c_str(), 0777);
        chmod((dir + "/locks").c_str(), 0777);
        env = {{"QUORVEX_PORT_STORE", dir + "/ports.db"},
               {"QUORVEX_LOCK_DIR", dir + "/locks"},
               {"QUORVEX_SETTINGS_DIR", dir + "/settings"},
               {"DEVICE_URI", "quorvex://QK/KVRPRT001"}};
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        emulator = new EmulatorProcess();
        ASSERT_TRUE(
            emulator->Start({"--listen", "127.0.0.1:0", "--control", "127.0.0.1:0", "--speed", "20000"}));
        int code = 0;
        const std::string tool =
            std::string(QVX_TEST_BIN_DIR) + "/qvx-portsetup add-port --type NET --address ";
        EXPECT_EQ(RunCommand(tool + emulator->DeviceAddress(), &code), "KVRPRT001\n");
        // A second port whose printer is not there: nothing listens on its address.
        EXPECT_EQ(RunCommand(tool + "127.0.0.1:1", &code), "KVRPRT002\n");
        for (const auto& [name, value] : env) {
            unsetenv(name.c_str());
        }
    }
    static void TearDownTestSuite() {
        delete emulator;
        emulator = nullptr;
        (void)std::system(("rm -rf " + dir).c_str());
    }
    void SetUp() override { ASSERT_EQ(emulator->Control("reset-paper"), "ok"); }

    // Runs a job of the data on standard input to the end; the exit code.
    int RunJob(BackendProcess& backend, const std::string& data,
               const std::map<std::string, std::string>& extra = {},
               std::vector<std::string> arguments = {"7", "alice", "receipt", "1", ""}) {
        std::map<std::string, std::string> all = env;
        for (const auto& [name, value] : extra) {
            all[name] = value;
        }
        if (!backend.Start(arguments, all)) {
            return -2;
        }
        backend.Write(data);
        backend.CloseInput();
        return backend.Wait(60000);
    }

    // Until the paper shows these lines.
    static bool WaitPaper(const std::vector<std::string>& lines, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (emulator->Paper() == lines) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the printer's paper
        }
        return emulator->Paper() == lines;
    }

    static std::string dir;
    static std::map<std::string, std::string> env;
    static EmulatorProcess* emulator;
};

std::string Backend::dir;
std::map<std::string, std::string> Backend::env;
EmulatorProcess* Backend::emulator = nullptr;

TEST_F(Backend, PrintsAJobAndCountsItsPages) {
    BackendProcess backend;
    EXPECT_EQ(RunJob(backend, "\x1b@"s + Page("COFFEE 2.50") + Page("TOTAL 2.50")), CUPS_BACKEND_OK)
        << backend.Output();
    EXPECT_NE(backend.Output().find("PAGE: 1 1\n"), std::string::npos) << backend.Output();
    EXPECT_NE(backend.Output().find("PAGE: 2 1\n"), std::string::npos) << backend.Output();
    EXPECT_EQ(backend.Output().find("ERROR:"), std::string::npos) << backend.Output();
    EXPECT_TRUE(WaitPaper({"text COFFEE 2.50", "cut partial", "text TOTAL 2.50", "cut partial"}, 10000));
}

TEST_F(Backend, PrintsTheNamedFileAsManyTimesAsAsked) {
    const std::string file = dir + "/copies.bin";
    std::ofstream(file, std::ios::binary) << Page("COPY");
    BackendProcess backend;
    EXPECT_EQ(RunJob(backend, "", {}, {"8", "bob", "copies", "2", "", file}), CUPS_BACKEND_OK)
        << backend.Output();
    EXPECT_TRUE(WaitPaper({"text COPY", "cut partial", "text COPY", "cut partial"}, 10000));
}

// Bad input and misconfiguration: a clear ERROR: line and the exit code that makes the scheduler
// do the right thing with the job (retry it, stop the queue until it is mended, or let its error
// policy decide), never a job that looks printed.
TEST_F(Backend, BadInputGivesAnErrorLineAndTheFittingExitCode) {
    const std::string huge = dir + "/huge.bin";
    {
        // Sparse: 2 GiB that take no room.
        std::ofstream(huge, std::ios::binary).close();
        ASSERT_EQ(truncate(huge.c_str(), off_t(2) << 30), 0);
    }
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> arguments;
        std::string data;
        int code;
        const char* says;
    } cases[] = {
        {"a URI naming no port",
         {{"DEVICE_URI", "quorvex://QK/KVRPRT009"}},
         {},
         Page("X"),
         CUPS_BACKEND_STOP,
         "ERROR: the device URI quorvex://QK/KVRPRT009 names no registered port"},
        {"not a quorvex URI",
         {{"DEVICE_URI", "socket://127.0.0.1:9100"}},
         {},
         Page("X"),
         CUPS_BACKEND_STOP,
         "is not a quorvex:// device URI"},
        {"an unknown family",
         {{"DEVICE_URI", "quorvex://XX/KVRPRT001"}},
         {},
         Page("X"),
         CUPS_BACKEND_STOP,
         "the families are QK, VJ and WY"},
        {"no device URI at all", {{"DEVICE_URI", ""}}, {}, Page("X"), CUPS_BACKEND_STOP, "no device URI"},
        {"the printer absent",
         {{"DEVICE_URI", "quorvex://QK/KVRPRT002"}},
         {},
         Page("X"),
         CUPS_BACKEND_RETRY,
         "does not answer: switched off or not connected; the job will be tried again"},
        {"an empty job", {}, {}, "", CUPS_BACKEND_FAILED, "ERROR: the job holds no print data"},
        {"a huge file",
         {},
         {"9", "carol", "huge", "1", "", huge},
         "",
         CUPS_BACKEND_FAILED,
         "ERROR: the job is larger than 1024 MiB"},
        {"a file that is not there",
         {},
         {"9", "carol", "gone", "1", "", dir + "/gone.bin"},
         "",
         CUPS_BACKEND_FAILED,
         "ERROR: the print file"},
        {"too few arguments", {}, {"9", "carol"}, "", CUPS_BACKEND_FAILED, "Usage: "},
    };
    for (const auto& c : cases) {
        BackendProcess backend;
        const int code = c.arguments.empty() ? RunJob(backend, c.data, c.env)
                                             : RunJob(backend, c.data, c.env, c.arguments);
        EXPECT_EQ(code, c.code) << c.name << "\n" << backend.Output();
        EXPECT_NE(backend.Output().find(c.says), std::string::npos) << c.name << "\n" << backend.Output();
    }
    // The absent printer is reported as offline while the job waits, and nothing reached the
    // printer that is there.
    BackendProcess absent;
    RunJob(absent, Page("X"), {{"DEVICE_URI", "quorvex://QK/KVRPRT002"}});
    EXPECT_NE(absent.Output().find("STATE: +offline-report"), std::string::npos) << absent.Output();
    EXPECT_NE(absent.Output().find("STATE: -offline-report"), std::string::npos) << absent.Output();
    EXPECT_TRUE(emulator->Paper().empty());
}

TEST_F(Backend, APortStoreItCannotReadStopsTheQueueWithTheCause) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the backend as another user";
    }
    const std::string store = dir + "/ports.db";
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
    BackendProcess backend;
    std::map<std::string, std::string> all = env;
    ASSERT_TRUE(backend.Start({"7", "alice", "receipt", "1", ""}, all, 65534));
    backend.Write(Page("X"));
    backend.CloseInput();
    const int code = backend.Wait(30000);
    chmod(store.c_str(), 0644);
    EXPECT_EQ(code, CUPS_BACKEND_STOP) << backend.Output();
    EXPECT_NE(backend.Output().find("ERROR: the port store " + store + " cannot be read: Permission denied"),
              std::string::npos)
        << backend.Output();
}

TEST_F(Backend, ACancelledJobEndsCleanlyAndTheNextOnePrints) {
    BackendProcess backend;
    std::map<std::string, std::string> all = env;
    ASSERT_TRUE(backend.Start({"10", "dave", "long", "1", ""}, all));
    // The first page, then the filter is still busy: the job is open when it is cancelled.
    backend.Write("\x1b@"s + Page("FIRST"));
    EXPECT_TRUE(WaitPaper({"text FIRST", "cut partial"}, 10000));
    backend.Signal(SIGTERM);
    EXPECT_EQ(backend.Wait(5000), CUPS_BACKEND_OK) << backend.Output();
    EXPECT_NE(backend.Output().find("INFO: The job was cancelled"), std::string::npos) << backend.Output();
    BackendProcess next;
    EXPECT_EQ(RunJob(next, "\x1b@"s + Page("NEXT")), CUPS_BACKEND_OK) << next.Output();
    EXPECT_TRUE(WaitPaper({"text FIRST", "cut partial", "text NEXT", "cut partial"}, 10000));
}

// A cover that is open when the job starts holds the job, with the reason in the queue's state,
// for as long as it stays open: past the minute in which a printer that says nothing must have
// confirmed the job. The backend runs with the library's clock 10 times as fast (that minute
// takes 6 s), as the library's own waits do.
TEST_F(Backend, ACoverOpenAtTheStartHoldsTheJobUntilItCloses) {
    ASSERT_EQ(emulator->Control("cover open"), "ok");
    BackendProcess backend;
    std::map<std::string, std::string> all = env;
    all["QUORVEX_TIME_SCALE"] = "10";
    ASSERT_TRUE(backend.Start({"12", "frank", "held", "1", ""}, all));
    backend.Write("\x1b@"s + Page("HELD AT THE START"));
    backend.CloseInput();
    EXPECT_TRUE(backend.WaitLine("STATE: +cover-open-report", 5000)) << backend.Output();
    // 80 s of the library's clock: still waiting, nothing on paper.
    EXPECT_EQ(backend.Wait(8000), -1) << backend.Output();
    EXPECT_TRUE(emulator->Paper().empty());
    EXPECT_EQ(emulator->Control("cover close"), "ok");
    EXPECT_EQ(backend.Wait(10000), CUPS_BACKEND_OK) << backend.Output();
    EXPECT_NE(backend.Output().find("STATE: -cover-open-report"), std::string::npos) << backend.Output();
    EXPECT_NE(backend.Output().find("PAGE: 1 1\n"), std::string::npos) << backend.Output();
    EXPECT_EQ(backend.Output().find("ERROR:"), std::string::npos) << backend.Output();
    EXPECT_TRUE(WaitPaper({"text HELD AT THE START", "cut partial"}, 10000));
}

TEST_F(Backend, AnswersTheSideChannelWithTheDevicesCondition) {
    BackendProcess backend;
    std::map<std::string, std::string> all = env;
    ASSERT_TRUE(backend.Start({"11", "erin", "held", "1", ""}, all));
    backend.Write("\x1b@"s + Page("HELD"));
    ASSERT_TRUE(WaitPaper({"text HELD", "cut partial"}, 10000)) << backend.Output();
    int status = 0;
    std::string data;
    ASSERT_TRUE(backend.SideChannel(CUPS_SC_CMD_GET_STATE, &status, &data)) << backend.Output();
    EXPECT_EQ(status, CUPS_SC_STATUS_OK);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0] & (CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_ERROR), CUPS_SC_STATE_ONLINE);
    ASSERT_TRUE(backend.SideChannel(CUPS_SC_CMD_GET_CONNECTED, &status, &data));
    EXPECT_EQ(data, std::string(1, char(CUPS_SC_CONNECTED)));
    ASSERT_TRUE(backend.SideChannel(CUPS_SC_CMD_GET_BIDI, &status, &data));
    EXPECT_EQ(data, std::string(1, char(CUPS_SC_BIDI_SUPPORTED)));
    ASSERT_TRUE(backend.SideChannel(CUPS_SC_CMD_DRAIN_OUTPUT, &status, &data));
    EXPECT_EQ(status, CUPS_SC_STATUS_OK);
    ASSERT_TRUE(backend.SideChannel(CUPS_SC_CMD_SOFT_RESET, &status, &data));
    EXPECT_EQ(status, CUPS_SC_STATUS_NOT_IMPLEMENTED);
    // The cover opens: the state line and the side channel both say so; it closes: both take it back.
    EXPECT_EQ(emulator->Control("cover open"), "ok");
    EXPECT_TRUE(backend.WaitLine("STATE: +cover-open-report", 5000)) << backend.Output();
    ASSERT_TRUE(backend.SideChannel(CUPS_SC_CMD_GET_STATE, &status, &data));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_NE(data[0] & CUPS_SC_STATE_ERROR, 0);
    EXPECT_EQ(emulator->Control("cover close"), "ok");
    EXPECT_TRUE(backend.WaitLine("STATE: -cover-open-report", 5000)) << backend.Output();
    backend.CloseInput();
    EXPECT_EQ(backend.Wait(10000), CUPS_BACKEND_OK) << backend.Output();
}

}  // namespace
