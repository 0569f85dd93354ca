// The device check through the built library against qvx-emulator: the real chain of library,
// service companion and emulated printer over loopback. What the check did is read as an
// application reads it (readiness, port properties, events) and from the emulator's own counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "interface/library_loader.h"
#include "interface/port_registration.h"
#include "interface/test_support.h"
#include "support/self_process.h"

namespace {

// Set once by CheckEnvironment::SetUp and shared by the whole run, so the trace file read through
// it gathers lines from all tests. A monitor process ends before SetUp and leaves it empty.
std::string gScratch;
qvxtest::QuorvexLibrary gLibrary;

// The second process of a test: started as this executable with kMonitorPortVariable naming a
// port, it opens that port as a status monitor in the environment it inherited (the same port
// store, locks and trace file), prints what its device check published and ends, before any test
// runs.
const char kMonitorPortVariable[] = "QVX_DEVCHECK_MONITOR_PORT";

// The exit code tells the parent which step failed: 3 for loading the library, 4 for opening the
// port, 5 for closing it, 0 for success. The two property reads are not checked here; a value that
// was not filled in prints as 0 or as an empty name and fails the parent's comparison of the text.
int RunMonitorProcess(const char* port) {
    if (!gLibrary.Load())
        return 3;
    std::u16string name;
    // Widens unit by unit, which is right for ASCII port names only.
    for (const char* c = port; *c != 0; ++c)
        name.push_back(char16_t(*c));
    uint64_t handle = 0;
    if (gLibrary.Open(name.c_str(), &handle, 1) != 0)
        return 4;
    uint32_t readiness = 0;
    gLibrary.Ioctl(handle, 0x40040002, nullptr, 0, &readiness, 4, nullptr);
    const std::u16string key = u"/Id.ModelName";
    char16_t model[260] = {};
    uint64_t returned = 0;
    // Sizes are in bytes and the key's size includes its terminating null: 13 characters give (13
    // + 1) * 2 = 28.
    gLibrary.Ioctl(handle, 0x4007000b, key.c_str(), (key.size() + 1) * 2, model, sizeof(model), &returned);
    std::string narrow;
    // Stops at index 258 at the latest, so a reply without a terminator cannot lead past the
    // array.
    for (size_t i = 0; i < 259 && model[i] != 0; ++i)
        narrow.push_back(char(model[i]));
    std::printf("readiness %u model %s\n", readiness, narrow.c_str());
    // The caller ends the process with std::_Exit, which need not flush stdio buffers; without
    // this the line could be lost when stdout is a pipe.
    std::fflush(stdout);
    return gLibrary.Close(handle) == 0 ? 0 : 5;
}

// Runs during static initialization, before main. It must stay below gLibrary: objects of one
// source file are initialized in order of definition, and RunMonitorProcess uses that one.
const int gMonitorProcess = [] {
    // With the variable set the process ends here. std::_Exit skips static destructors and atexit
    // handlers, and no gtest output mixes with the printed line.
    if (const char* port = std::getenv(kMonitorPortVariable))
        std::_Exit(RunMonitorProcess(port));
    return 0;
}();

// Runs the status monitor process on the port; its output, and its exit code in *status.
std::string RunMonitorInSecondProcess(const std::u16string& port, int* status) {
    std::string narrow(port.begin(), port.end());
    // Set just around the start so that the child inherits it. Left set, it would turn a later
    // start of this executable into a monitor as well.
    setenv(kMonitorPortVariable, narrow.c_str(), 1);
    std::string output = qvxtest::RunSelf(status);
    unsetenv(kMonitorPortVariable);
    return output;
}

// Runs once before the first test. A fatal failure in SetUp makes gtest skip the tests, so they
// can count on a loaded library.
class CheckEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Comes before Load so that the library finds the scratch environment in place from its
        // first moment.
        gScratch = qvxtest::PrepareScratchEnvironment("devcheck", "1");
        ASSERT_TRUE(gLibrary.Load()) << qvxtest::LoaderError();
    }
};
// gtest takes ownership of the environment object and deletes it, so nothing here may.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new CheckEnvironment);

// Guards gModelNames, which the library's callback fills while a test polls it.
std::mutex gMutex;
std::vector<std::pair<uint32_t, std::u16string>> gModelNames;

// The size is in bytes, hence the division by 2. Trailing nulls are removed because
// WaitForModelNameEvent compares whole strings: "QK-R30" sent with its terminator is 14 bytes, 7
// units, and 6 once trimmed.
uint32_t RecordModelName(uint64_t handle, uint32_t kind, const void* data, uint32_t size) {
    std::u16string name(static_cast<const char16_t*>(data), size / 2);
    while (!name.empty() && name.back() == 0)
        name.pop_back();
    std::lock_guard<std::mutex> hold(gMutex);
    gModelNames.push_back({kind, name});
    (void)handle;
    return 0;
}

// Handles are tracked so that a test leaving early through an ASSERT still gets them closed.
// TearDown runs before the members are destroyed, so the library lets go of the port while
// emulator_ still exists.
class DeviceCheckTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (uint64_t h : handles_)
            gLibrary.Close(h);
        std::lock_guard<std::mutex> hold(gMutex);
        // Cleared after the handles are closed, so that names recorded up to then cannot satisfy a
        // wait in the next test.
        gModelNames.clear();
    }
    // Returns nothing because the ASSERT macros need a void function; the port's name is handed on
    // through device_, which Open uses.
    void StartEmulator(const std::vector<std::string>& arguments) {
        ASSERT_TRUE(emulator_.Start(arguments));
        device_ = qvxtest::AddPort(4, qvxtest::ToWide(emulator_.DeviceAddress()));
        ASSERT_FALSE(device_.empty());
    }
    // A failed open is reported but does not stop the test. Only a nonzero handle is tracked and
    // gets the callback, so TearDown never closes handle 0.
    uint64_t Open(int32_t clientKind) {
        uint64_t handle = 0;
        EXPECT_EQ(gLibrary.Open(qvxtest::LocalName(device_).c_str(), &handle, clientKind), 0u);
        if (handle != 0) {
            handles_.push_back(handle);
            gLibrary.RegisterCallback(handle, 0x40001, RecordModelName, handle);
        }
        return handle;
    }
    // Takes only a handle that Open recorded and that is not closed yet: erasing the end iterator
    // is undefined. Removing it keeps TearDown from closing it a second time.
    void Close(uint64_t handle) {
        EXPECT_EQ(gLibrary.Close(handle), 0u);
        handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
    }
    // A failed call reads as 0, so callers cannot tell it from a published readiness of 0.
    static uint32_t Readiness(uint64_t handle) {
        uint32_t value = 0;
        return gLibrary.Ioctl(handle, 0x40040002, nullptr, 0, &value, 4, nullptr) == 0 ? value : 0;
    }
    // Waits for the published readiness to become state; false after timeoutMs.
    static bool WaitForReadiness(uint64_t handle, uint32_t state, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Readiness(handle) == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look after the deadline, so a state reached during the final sleep still counts
        // and a timeout of 0 still reads once.
        return Readiness(handle) == state;
    }
    static std::u16string StringProperty(uint64_t handle, const std::u16string& key) {
        char16_t value[260] = {};
        uint64_t returned = 0;
        // A failed read gives a marker text, which keeps it apart from a property that is empty.
        if (gLibrary.Ioctl(handle, 0x4007000b, key.c_str(), (key.size() + 1) * 2, value, sizeof(value),
                           &returned) != 0)
            return u"(unread)";
        return value;
    }
    // The wider return type leaves room for -1 as failure: no 32-bit value can be mistaken for it.
    static int64_t NumberProperty(uint64_t handle, const std::u16string& key) {
        uint32_t value = 0;
        uint64_t returned = 0;
        if (gLibrary.Ioctl(handle, 0x4007000a, key.c_str(), (key.size() + 1) * 2, &value, 4, &returned) != 0)
            return -1;
        return value;
    }
    // Counts the start lines of checks in the trace. The total includes earlier tests, so a new
    // run shows only against a count taken beforehand.
    size_t CheckRuns() { return CountContaining(",DeviceCheckThread,Prepare Device Using,Start"); }
    // Counts matching lines, not occurrences, and reads the trace anew on each call.
    size_t CountContaining(const std::string& text) {
        size_t count = 0;
        for (const auto& line : qvxtest::ReadTraceLines(gScratch))
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    // Also succeeds on an event recorded before the call, because the list is kept until TearDown.
    // The match is on the full name, so "QK-T40III" does not satisfy a wait for "QK-T40II".
    bool WaitForModelNameEvent(const std::u16string& name, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> hold(gMutex);
                for (const auto& [kind, text] : gModelNames)
                    if (kind == 0x40001 && text == name)
                        return true;
            }
            // Sleeps outside the lock's scope; holding it would block the callback that is being
            // waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    EmulatorProcess emulator_;
    std::u16string device_;
    std::vector<uint64_t> handles_;
};

// One model: the name given to the emulator, then the name and the two numbers the library must
// publish for it.
struct ModelCase {
    const char* emulated;
    std::u16string modelName;
    int64_t deviceId;
    int64_t deviceId36;
};

}  // namespace

TEST_F(DeviceCheckTest, EveryShippedModelReachesReadinessOne) {
    // QK-T40II and QK-T40III share device ID 40, so only the name proves the check told them
    // apart. QK-W300 is the one case with a nonzero DeviceID36.
    const ModelCase cases[] = {
        {"QK-R30", u"QK-R30", 33, 0},       {"QK-T40II", u"QK-T40II", 40, 0},
        {"QK-T40III", u"QK-T40III", 40, 0}, {"QK-J210", u"QK-J210", 69, 0},
        {"QK-W300", u"QK-W300", 1, 300},    {"LX-60 ZH/PF", u"LX-60 ZH/PF", 72, 0},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.emulated);
        // Each case has its own emulator and port; device_ is pointed at the new port because Open
        // reads it.
        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.Start({"--model", c.emulated}));
        device_ = qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress()));
        const uint64_t handle = Open(0);
        ASSERT_TRUE(WaitForReadiness(handle, 1, 30000)) << "readiness " << Readiness(handle);
        EXPECT_EQ(StringProperty(handle, u"/Id.ModelName"), c.modelName);
        EXPECT_EQ(NumberProperty(handle, u"/Id.DeviceID"), c.deviceId);
        EXPECT_EQ(NumberProperty(handle, u"/Id.DeviceID36"), c.deviceId36);
        EXPECT_EQ(NumberProperty(handle, u"Port.Initialize"), 1);
        EXPECT_TRUE(WaitForModelNameEvent(c.modelName, 5000));
        // Status back is on: the emulator reports the enables of its host connection.
        const std::string enabled = emulator.StatusField("status_back");
        EXPECT_NE(enabled.find("asb"), std::string::npos) << enabled;
        // Closed before the emulator quits, so that the library does not see its device vanish
        // under an open handle.
        Close(handle);
        emulator.Quit();
    }
}

TEST_F(DeviceCheckTest, DifferingMemorySwitchesAreWrittenAndTheDeviceRestarts) {
    // QK-R30 asks for its power-on notice (memory switch 1, 8th character); the emulated device
    // starts with every switch 0.
    StartEmulator({"--model", "QK-R30"});
    // Read before the port is opened, since the check changes the switch.
    const std::string before = emulator_.StatusField("memory_switch_1");
    const size_t writes = CountContaining(",DeviceSetting,Check,WriteMSW");
    const uint64_t handle = Open(0);
    ASSERT_TRUE(WaitForReadiness(handle, 1, 30000));
    EXPECT_EQ(before, "\"00000000\"");
    EXPECT_EQ(emulator_.StatusField("memory_switch_1"), "\"00000001\"");
    EXPECT_EQ(CountContaining(",DeviceSetting,Check,WriteMSW"), writes + 1);
    // A second check finds the switch kept: nothing is written again.
    const size_t runs = CheckRuns();
    Close(handle);
    const uint64_t again = Open(0);
    ASSERT_TRUE(WaitForReadiness(again, 1, 30000));
    // Proves that a second check really ran; without it the unchanged write count below would mean
    // nothing.
    EXPECT_GT(CheckRuns(), runs);
    EXPECT_EQ(CountContaining(",DeviceSetting,Check,WriteMSW"), writes + 1);
}

TEST_F(DeviceCheckTest, UnknownModelRunsOnTheGenericEntry) {
    const std::string data = gScratch + "/unknown-model";
    std::filesystem::create_directories(data);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the emulator starts and reads it.
    std::ofstream(data + "/models.xml") << "<Models><Device ModelID=\"99\" ModelName=\"QK-X99\" id=\"X99\">"
                                           "<OfflineCommand_DLEEOT n1=\"1\"/></Device></Models>";
    StartEmulator({"--data", data});
    const uint64_t handle = Open(0);
    ASSERT_TRUE(WaitForReadiness(handle, 1, 30000));
    EXPECT_GE(CountContaining(",CheckDeviceName,Check,not Support"), 1u);
    EXPECT_EQ(StringProperty(handle, u"/Id.ModelName"), u"Printer");
    EXPECT_NE(emulator_.StatusField("status_back").find("asb"), std::string::npos);
}

TEST_F(DeviceCheckTest, StatusClientTakesTheResultOverWithoutTouchingTheDevice) {
    StartEmulator({"--model", "QK-T40III"});
    const uint64_t driver = Open(0);
    ASSERT_TRUE(WaitForReadiness(driver, 1, 30000));
    // Taken only once the driver is ready, so the traffic of its own check is already inside the
    // baseline.
    const std::string received = emulator_.StatusField("bytes_received");
    const std::map<std::string, uint64_t> asked = emulator_.Asked();
    // Two empty maps would compare equal, so the comparison at the end needs counters that have
    // moved.
    ASSERT_FALSE(asked.empty());
    const size_t answered = CountContaining(",GetNotification,Prepare Device Using,Need Data, Who wait");
    const uint64_t monitor = Open(1);  // returns once its check has run
    EXPECT_EQ(Readiness(monitor), 1u);
    // The two trace texts are the two sides of the hand-over: this one is the client that received
    // the data, the next the driver that answered.
    EXPECT_GE(CountContaining(",GetNotification,Prepare Device Using,Need Data, I received"), 1u);
    EXPECT_GT(CountContaining(",GetNotification,Prepare Device Using,Need Data, Who wait"), answered);
    EXPECT_EQ(emulator_.StatusField("bytes_received"), received);
    EXPECT_EQ(emulator_.Asked(), asked);
}

TEST_F(DeviceCheckTest, StatusMonitorInASecondProcessTakesTheResultOverWithoutTouchingTheDevice) {
    StartEmulator({"--model", "QK-T40III"});
    const uint64_t driver = Open(0);
    ASSERT_TRUE(WaitForReadiness(driver, 1, 30000));
    const std::string received = emulator_.StatusField("bytes_received");
    const std::map<std::string, uint64_t> asked = emulator_.Asked();
    ASSERT_FALSE(asked.empty());
    const size_t answered = CountContaining(",GetNotification,Prepare Device Using,Need Data, Who wait");
    // Starts at -1 so that a status never filled in cannot pass for success.
    int status = -1;
    const std::string output = RunMonitorInSecondProcess(qvxtest::LocalName(device_), &status);
    EXPECT_EQ(status, 0) << output;
    // The exact text shows that the other process read both the readiness and the model name.
    EXPECT_EQ(output, "readiness 1 model QK-T40III\n");
    // The driver of this process answered the other process's request for status data, and the
    // device was not asked anything more.
    EXPECT_GT(CountContaining(",GetNotification,Prepare Device Using,Need Data, Who wait"), answered);
    EXPECT_EQ(emulator_.StatusField("bytes_received"), received);
    EXPECT_EQ(emulator_.Asked(), asked);
}

struct FactoryCase {
    const char* reply;   // how the device answers the record read
    const char* record;  // the record it starts with, notice off (bit 1 of the first byte clear)
    bool written;        // whether the check writes it back with the notice on
};

// QK-J210 keeps its power-on notice in the factory record: a device whose notice is off gets it
// switched on through the factory mode, restarts, and still reaches readiness 1. A record too long
// for the check's 80-byte area is left alone.
TEST_F(DeviceCheckTest, PowerOnNoticeOffIsSwitchedOnThroughTheFactoryMode) {
    // 2 + 198 hex digits make 100 bytes, more than the 80-byte area. The string must outlive the
    // cases, which hold only a pointer into it.
    const std::string longRecord = "40" + std::string(2 * 99, '3');
    const FactoryCase cases[] = {
        {"coded", "40303030", true},
        {"text", "40313233", true},
        {"coded", longRecord.c_str(), false},
    };
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " " + c.record);
        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.Start({"--model", "QK-J210"}));
        ASSERT_EQ(emulator.Control(std::string("factory-reply ") + c.reply).substr(0, 2), "ok");
        ASSERT_EQ(emulator.Control(std::string("factory-record ") + c.record).substr(0, 2), "ok");
        // Confirms the starting point before the port is opened; a notice already on would give
        // the check nothing to switch.
        ASSERT_EQ(emulator.StatusField("power_on_notice"), "\"off\"");
        device_ = qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress()));
        const uint64_t handle = Open(0);
        ASSERT_TRUE(WaitForReadiness(handle, 1, 30000)) << "readiness " << Readiness(handle);
        // A modifiable copy, because operator[] adds a missing counter as 0, which is what the
        // case without a write expects.
        std::map<std::string, uint64_t> asked = emulator.Asked();
        EXPECT_EQ(asked["factory_enter"], 1u);
        EXPECT_EQ(asked["factory_read"], 1u);
        EXPECT_EQ(asked["factory_leave"], 1u);
        EXPECT_EQ(asked["factory_write"], c.written ? 1u : 0u);
        std::string expected = c.record;
        // Only bit 1 of the first byte may change: 0x40 becomes 0x42, so "40313233" must end as
        // "42313233" with the other bytes kept.
        expected.replace(0, 2, c.written ? "42" : "40");
        std::string record;
        // Keeps only the hex digits, in upper case, so that quotes or separators in the status
        // text do not affect the comparison.
        for (char ch : emulator.StatusField("factory_record"))
            if (std::isxdigit(static_cast<unsigned char>(ch)))
                record.push_back(char(std::toupper(static_cast<unsigned char>(ch))));
        EXPECT_EQ(record, expected);
        EXPECT_EQ(emulator.StatusField("power_on_notice"), c.written ? "\"on\"" : "\"off\"");
        if (c.written) {
            // The next check finds the notice on: the factory mode is not entered again.
            Close(handle);
            const uint64_t again = Open(0);
            ASSERT_TRUE(WaitForReadiness(again, 1, 30000)) << "readiness " << Readiness(again);
            EXPECT_EQ(emulator.Asked()["factory_enter"], 1u);
            Close(again);
        } else {
            Close(handle);
        }
        emulator.Quit();
    }
}

TEST_F(DeviceCheckTest, PowerOffThenOnRunsTheCheckAgain) {
    StartEmulator({"--model", "QK-T40II"});
    const uint64_t handle = Open(0);
    ASSERT_TRUE(WaitForReadiness(handle, 1, 30000));
    const size_t runs = CheckRuns();
    ASSERT_EQ(emulator_.Control("power off").substr(0, 2), "ok");
    // The loss has to be seen before power returns; otherwise the next wait could be met by the
    // readiness 1 left from the first check.
    EXPECT_TRUE(WaitForReadiness(handle, 5, 10000)) << Readiness(handle);
    ASSERT_EQ(emulator_.Control("power on").substr(0, 2), "ok");
    EXPECT_TRUE(WaitForReadiness(handle, 1, 30000)) << Readiness(handle);
    EXPECT_GT(CheckRuns(), runs);
}

TEST_F(DeviceCheckTest, EachResetCodeRunsTheCheckAgain) {
    StartEmulator({"--model", "QK-T40II"});
    const uint64_t handle = Open(0);
    ASSERT_TRUE(WaitForReadiness(handle, 1, 30000));
    for (uint32_t code : {0x40060004u, 0x60060004u}) {
        SCOPED_TRACE(code);
        const size_t runs = CheckRuns();
        EXPECT_EQ(gLibrary.Ioctl(handle, code, nullptr, 0, nullptr, 0, nullptr), 0u);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for the new check's start line first, because the readiness may still be 1 from
        // the previous check and would prove nothing yet.
        while (CheckRuns() == runs && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(CheckRuns(), runs);
        EXPECT_TRUE(WaitForReadiness(handle, 1, 30000)) << Readiness(handle);
    }
}

TEST_F(DeviceCheckTest, MuteDeviceStaysNotReadyAndCloseReturnsPromptly) {
    StartEmulator({"--model", "QK-T40II"});
    // Muted before the port is opened, so that even the first request gets no answer.
    ASSERT_EQ(emulator_.Control("mute on").substr(0, 2), "ok");
    const uint64_t handle = Open(0);
    // The device has the offline status request: the check waits for the answer that never comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting until the request has reached the emulator makes the Close below fall into the
    // check's wait for an answer.
    while (emulator_.Asked()["real_time_status"] == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(emulator_.Asked()["real_time_status"], 1u);
    EXPECT_NE(Readiness(handle), 1u);
    const auto start = std::chrono::steady_clock::now();
    Close(handle);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 3000);
}

TEST_F(DeviceCheckTest, CloseAtAnyMomentOfTheCheckReturnsPromptly) {
    StartEmulator({"--model", "QK-R30"});  // the longest check: it also writes a memory switch
    // The delays spread the close over the check, from directly after Open to 1.6 seconds in; each
    // round starts a fresh one on the same port.
    for (int delayMs : {0, 20, 60, 150, 400, 900, 1600}) {
        SCOPED_TRACE(delayMs);
        const uint64_t handle = Open(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const auto start = std::chrono::steady_clock::now();
        Close(handle);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 3000);
    }
    // The device is still usable afterwards.
    const uint64_t handle = Open(0);
    // The interrupted checks may have stopped at different steps, so a full check has to succeed
    // from whatever state they left.
    EXPECT_TRUE(WaitForReadiness(handle, 1, 30000)) << Readiness(handle);
}
