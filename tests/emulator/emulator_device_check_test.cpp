// What the library's device check asks of the device: the factory mode with its record and restart,
// the power-on notice, type information per model, power notices on a serial line and the counters
// that tell how often each request came.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "emulator_process.h"

namespace {

// QK-J210: identifier 69 (45h), power-on notice of the "Factory" kind.
const Bytes kEnter = Hex("1F 46 4D 45 45 4E 54 45 52");
const Bytes kLeave = Hex("1F 46 4D 45 4C 45 41 56 45");
const Bytes kRecordRead = Hex("1D 28 43 05 00 00 02 80 23 34");
const Bytes kNoticeQuery = Hex("1D 49 71");

// Builds the write request around the data. The length counts five fixed bytes (00 01 80 23 34)
// plus the data, so "B000" gives 09 00. Just the low length byte is computed, which limits the
// data to 250 bytes.
Bytes RecordWrite(const Bytes& data) {
    return Hex("1D 28 43") + Bytes(1, static_cast<char>(data.size() + 5)) + Hex("00 00 01 80 23 34") + data;
}

// Builds an expected reply: header bytes, text, closing 00. Text("5F", "1") is 5F 31 00. The 00 is
// appended as a counted string, since a "\0" literal would add nothing.
Bytes Text(const char* header, const std::string& text) {
    return Hex(header) + text + Bytes(1, '\0');
}

// A temporary folder, removed with its content when the object goes out of scope. The tests
// declare it before the emulator, so it is destroyed later and the files stay while the process
// may read them.
class ScratchFolder {
  public:
    ScratchFolder() {
        char name[] = "/tmp/qvx-emulator-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    void Write(const std::string& relative, const std::string& text) const {
        const std::string file = path + "/" + relative;
        std::system(("mkdir -p '" + file.substr(0, file.rfind('/')) + "'").c_str());
        std::ofstream(file) << text;
    }
    std::string path;
};

struct Step {
    const char* what;
    const char* control;  // run first, when not empty; must answer "ok"
    Bytes request;
    Bytes expected;  // byte for byte
};

// Runs the steps in order on one connection, so a step starts from the state the steps before it
// left, such as an entered factory mode. A failed ASSERT ends this helper, not the test that
// called it.
void RunSteps(EmulatorProcess& emulator, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        if (*step.control != '\0') {
            ASSERT_EQ(emulator.Control(step.control), "ok") << step.what;
        }
        // The echo of the marker behind the request shows that the device got past it; without it,
        // an expected empty answer would also match a device that hangs or is gone.
        bool echoed = false;
        EXPECT_EQ(ToHex(emulator.Ask(step.request, &echoed)), ToHex(step.expected)) << step.what;
        EXPECT_TRUE(echoed) << step.what;
    }
}

TEST(EmulatorFactoryMode, RecordIsReadAndWrittenOnlyInTheModeAndLeavingRestarts) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-J210", "--restart-ms", "50"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    // The first record character follows the notice: after the notice is switched off the record
    // reads "@000" (40h), and not "ZZZZ", so the write outside the mode changed nothing. Writing
    // "B000" (42h) turns the notice on again, as seen after the restart below.
    RunSteps(
        emulator,
        {
            {"notice on as shipped", "", kNoticeQuery, Text("5F", "1")},
            {"notice switched off", "power-on-notice off", kNoticeQuery, Text("5F", "0")},
            {"record read outside the mode", "", kRecordRead, ""},
            {"record write outside the mode", "", RecordWrite("ZZZZ"), ""},
            {"another identifier byte", "", Hex("1F 46 4D 46 45 4E 54 45 52") + kRecordRead, ""},
            {"enter, then read", "", kEnter + kRecordRead, Text("37 70 30", "@000")},
            {"write as the library does", "", RecordWrite("B000") + kRecordRead, Text("37 70 30", "B000")},
            {"the text form of the reply", "factory-reply text", kRecordRead, Text("5F", "B000")},
            {"back to the coded form", "factory-reply coded", kRecordRead, Text("37 70 30", "B000")},
        });
    EXPECT_EQ(emulator.StatusField("factory_mode"), "true");
    EXPECT_EQ(emulator.StatusField("unknown_commands"), "1");  // the one with the wrong identifier
    // Sent without a marker, since the connection closes on this request and no echo could be
    // awaited.
    ASSERT_TRUE(emulator.Send(kLeave));
    EXPECT_TRUE(emulator.WaitDeviceClosed());
    ASSERT_TRUE(emulator.ConnectDeviceWithin(5000));
    RunSteps(emulator, {
                           {"the written record keeps the notice on", "", kNoticeQuery, Text("5F", "1")},
                           {"the restart ended the mode", "", kRecordRead, ""},
                       });
    EXPECT_EQ(emulator.StatusField("factory_mode"), "false");
    EXPECT_EQ(emulator.StatusField("factory_record"), "\"42 30 30 30\"");
    // The counters count requests, not answers, and outlast the restart. factory_enter is 2
    // because the request with identifier 46h counts too. The 7 reads are one outside the mode,
    // one behind the wrong identifier, four inside the mode and one after the restart.
    std::map<std::string, uint64_t> asked = emulator.Asked();
    EXPECT_EQ(asked["factory_enter"], 2u);
    EXPECT_EQ(asked["factory_leave"], 1u);
    EXPECT_EQ(asked["factory_read"], 7u);
    EXPECT_EQ(asked["factory_write"], 2u);
    EXPECT_EQ(asked["power_on_notice"], 3u);
    // A leave outside the mode restarts nothing.
    ASSERT_TRUE(emulator.Send(kLeave));
    EXPECT_EQ(ToHex(emulator.Ask(kNoticeQuery)), ToHex(Text("5F", "1")));
    EXPECT_EQ(emulator.StatusField("state"), "\"online\"");
}

// The emulator takes the prefix and the two five-byte sequences from files below the settings
// folder, while the identifier byte 45h stays between prefix and sequence.
TEST(EmulatorFactoryMode, CommandBytesComeFromTheSettingsFolder) {
    ScratchFolder settings;
    const std::string key = "registry/SOFTWARE/TAVON/Quorvex/FactoryMode/";
    settings.Write(key + "Prefix", "1D 51 52\n");
    settings.Write(key + "EnterSequence", "01 02 03 04 05");
    settings.Write(key + "LeaveSequence", "06 07");  // not five bytes: the default is used
    // The child process gets its copy of the environment when it starts, so the variable has to be
    // set before Start.
    setenv("QUORVEX_SETTINGS_DIR", settings.path.c_str(), 1);
    EmulatorProcess emulator;
    const bool started = emulator.Start({"--model", "QK-J210", "--restart-ms", "50"});
    // Unset before started is checked: a failing ASSERT returns at once and would leave the
    // variable to later tests in this process.
    unsetenv("QUORVEX_SETTINGS_DIR");
    ASSERT_TRUE(started);
    ASSERT_TRUE(emulator.ConnectDevice());
    RunSteps(emulator, {
                           {"the default enter is not the device's", "", kEnter + kRecordRead, ""},
                           {"the configured enter", "", Hex("1D 51 52 45 01 02 03 04 05") + kRecordRead,
                            Text("37 70 30", "B000")},
                       });
    // The configured prefix with the default leave bytes, because the two-byte LeaveSequence was
    // not taken up.
    ASSERT_TRUE(emulator.Send(Hex("1D 51 52 45 4C 45 41 56 45")));
    EXPECT_TRUE(emulator.WaitDeviceClosed());
    ASSERT_TRUE(emulator.ConnectDeviceWithin(5000));
    EXPECT_EQ(emulator.StatusField("factory_mode"), "false");
}

TEST(EmulatorDeviceInformation, TypeInformationPerModelAndByControl) {
    ScratchFolder data;
    data.Write("models.xml",
               "<Models><Device ModelID=\"10000\" ModelName=\"Printer\"/>"
               "<Device ModelID=\"5\" ModelName=\"QK-X5\"><TypeInformation Text=\"123\"/></Device></Models>");
    struct Case {
        const char* model;
        std::vector<std::string> controls;
        Bytes expected;
    };
    const Case cases[] = {
        {"QK-T40III", {}, Text("3D 21", "020")},
        {"QK-J210", {}, Text("3D 21", "021")},  // listed with a paper-taken sensor
        {"QK-T40II", {}, ""},                   // does not report type information
        {"QK-T40II", {"type-info text 7A"}, Text("3D 21", "7A")},
        {"QK-T40III", {"type-info off"}, ""},
        {"QK-T40III", {"type-info hex 30 31 FF"}, Text("3D 21", "01\xFF")},
        {"QK-J210", {"type-info off", "type-info model"}, Text("3D 21", "021")},
        {"QK-X5", {}, Text("3D 21", "123")},
    };
    for (const auto& c : cases) {
        EmulatorProcess emulator;
        std::vector<std::string> arguments = {"--model", c.model};
        // Start already passes --data with the shared test data; this one comes behind it on the
        // command line, and the case passes only if its folder is used.
        if (std::string(c.model) == "QK-X5") {
            arguments.insert(arguments.end(), {"--data", data.path});
        }
        ASSERT_TRUE(emulator.Start(arguments)) << c.model;
        ASSERT_TRUE(emulator.ConnectDevice());
        for (const auto& control : c.controls) {
            ASSERT_EQ(emulator.Control(control), "ok") << control;
        }
        EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 49 21"))), ToHex(c.expected)) << c.model;
    }
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    // Missing text, a 00 inside the text, half a byte and an unknown word are refused. The reply
    // ends with a 00, so one inside could not be told from the end.
    for (const char* bad :
         {"type-info", "type-info text", "type-info hex 30 00", "type-info hex 3", "type-info on"}) {
        EXPECT_EQ(emulator.Control(bad).rfind("error", 0), 0u) << bad;
    }
    EmulatorProcess noNotice;
    ASSERT_TRUE(noNotice.Start({"--model", "LX-60 ZH/PF"}));
    EXPECT_EQ(noNotice.StatusField("power_on_notice"), "\"none\"");
    EXPECT_EQ(noNotice.Control("power-on-notice on").rfind("error", 0), 0u);
}

class PtyHost {
  public:
    explicit PtyHost(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios raw{};
        if (fd >= 0 && tcgetattr(fd, &raw) == 0) {
            // Raw mode hands bytes over unchanged and at once. In the usual mode the terminal
            // would wait for a line end and echo the device's bytes back to it as input.
            cfmakeraw(&raw);
            // With VMIN 0 the timer starts at the read call, and a read that times out returns 0,
            // which ends the loop in Read.
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 30;  // a read gives up after 3 s
            tcsetattr(fd, TCSANOW, &raw);
        }
    }
    ~PtyHost() {
        if (fd >= 0) {
            close(fd);
        }
    }
    bool Write(const Bytes& bytes) const {
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Collects up to count bytes over several reads; on a timeout or error it returns the shorter
    // part. It asks for no more than is missing, so later bytes stay in the line.
    Bytes Read(size_t count) const {
        Bytes bytes;
        char buffer[64];
        ssize_t got;
        while (bytes.size() < count &&
               (got = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()))) > 0) {
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }
    // The answer to DLE EOT 1 and what came before it.
    Bytes UpToStatus() const {
        // The status query serves as an end mark: in these tests its answer is the single byte
        // 12h. A power notice ahead of it gives 3B 31 00 12.
        if (!Write(Hex("10 04 01"))) {
            return "<write failed>";
        }
        Bytes bytes;
        // One byte at a time, to stop right behind the 12h; empty() is tested first because back()
        // needs a byte.
        while (bytes.empty() || bytes.back() != '\x12') {
            const Bytes more = Read(1);
            if (more.empty()) {
                return bytes + "<timeout>";
            }
            bytes += more;
        }
        return bytes;
    }
    int fd;
};

// The cases run in order on one device: the notice switched off in the fourth stays off until the
// fifth switches it on.
TEST(EmulatorPty, PowerNoticesByControlAndAfterEveryPowerOnWhileTheNoticeIsOn) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--pty", "--model", "QK-J210", "--restart-ms", "50"}));
    PtyHost host(emulator.DeviceAddress());
    ASSERT_GE(host.fd, 0);
    struct Case {
        std::vector<std::string> controls;
        Bytes before;  // what arrives ahead of the answer to DLE EOT 1
    };
    const Case cases[] = {
        {{"notice power-on"}, Hex("3B 31 00")},
        {{"notice power-off"}, Hex("3B 30 00")},
        {{"power off", "power on"}, Hex("3B 31 00")},
        {{"power-on-notice off", "power off", "power on"}, ""},
        {{"power-on-notice on", "power off", "power on"}, Hex("3B 31 00")},
    };
    for (const auto& c : cases) {
        for (const auto& control : c.controls) {
            ASSERT_EQ(emulator.Control(control), "ok") << control;
        }
        EXPECT_EQ(ToHex(host.UpToStatus()), ToHex(c.before + Hex("12"))) << c.controls.back();
    }
    // Leaving the factory mode restarts the device; it announces itself when it is back.
    ASSERT_TRUE(host.Write(kEnter + kLeave));
    EXPECT_EQ(ToHex(host.Read(3)), "3B 31 00");
    EXPECT_EQ(emulator.Control("notice reboot").rfind("error", 0), 0u);
}

TEST(EmulatorPty, UserSettingRestartAnnouncesItselfWhenMemorySwitchOneKeepsTheNotice) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--pty", "--model", "QK-T40III", "--restart-ms", "50"}));
    PtyHost host(emulator.DeviceAddress());
    ASSERT_GE(host.fd, 0);
    ASSERT_EQ(emulator.StatusField("power_on_notice"), "\"off\"");
    // Three requests in one write: enter, write switch 1, leave. The length 0A 00 counts 03 01 and
    // the eight characters. The last character, sent as "1", reads as 1 in memory_switch_1 below;
    // the seven sent as "2" read as 0.
    ASSERT_TRUE(host.Write(Hex("1D 28 45 03 00 01 49 4E") + Hex("1D 28 45 0A 00 03 01") + "22222221" +
                           Hex("1D 28 45 04 00 02 4F 55 54")));
    EXPECT_EQ(ToHex(host.Read(3)), "3B 31 00");
    EXPECT_EQ(emulator.StatusField("memory_switch_1"), "\"00000001\"");
    EXPECT_EQ(emulator.StatusField("power_on_notice"), "\"on\"");
}

// Sends requests one by one and compares the whole counter map before and after, so a request
// counted twice or under a further kind fails as well.
TEST(EmulatorRequestCounters, EachRequestCountsOnceUnderItsKind) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    const std::pair<const char*, const char*> cases[] = {
        {"10 04 01", "real_time_status"},
        {"10 04 07 01", "real_time_status"},
        {"10 14 07 01", "status_request"},
        {"10 14 07 04", "status_request"},
        {"10 14 07 05", "asb_switch"},
        {"10 14 06 04 00 01 03 14 01 06 02 08", "active_response"},
        {"10 14 08 01 03 14 01 06 02 08", "buffer_clear"},
        {"10 14 12 00 00", "identifier_query"},
        {"10 14 12 00 03", "name_query"},
        {"10 05 01", "recovery"},
        {"10 14 14 00 00 01 08", "asb_switch"},
        {"1D 61 FF", "asb_switch"},
        {"1D 6A FF", "asb_switch"},
        {"1C 28 65 02 00 33 FF", "asb_switch"},
        {"1C 28 7A 03 00 04 31 01", "asb_switch"},
        {"1D 28 48 03 00 31 30 32", "asb_switch"},
        {"1D 28 4C 02 00 30 02", "asb_switch"},
        {"1D 28 58 03 00 70 30 30", "asb_switch"},
        {"1D 28 42 05 00 61 01 02 03 04", "bit_customize"},
        {"1D 49 01", "identifier"},
        {"1D 49 02", "type"},
        {"1D 49 03", "version"},
        {"1D 49 21", "type_information"},
        {"1D 49 24", "extended_identifier"},
        {"1D 49 43", "name"},
        {"1D 49 45", "font"},
        {"1D 49 60", "compression"},
        {"1D 49 6E", "resolution"},
        {"1D 49 70", "device_specific"},
        {"1D 49 71", "power_on_notice"},
        {"1D 49 41", "other_information"},
        {"1D 28 45 02 00 04 01", "memory_switch_read"},
        {"1D 28 45 02 00 06 0B", "customize_read"},
        {"1D 28 43 05 00 00 02 80 23 34", "factory_read"},
        {"1D 28 43 06 00 00 01 80 23 34 42", "factory_write"},
        {"1D 72 01", "paper_status"},
        {"1B 3D 01", "select"},
        {"1D 28 48 06 00 30 30 41 41 41 41", "process_identifier"},
        {"1D 28 45 03 00 01 49 4E", "user_setting_enter"},
        {"1D 28 45 0A 00 03 01 32 32 32 32 32 32 32 32", "memory_switch_write"},
        {"1D 28 45 04 00 05 0B 01 00", "customize_write"},
        {"1F 46 4D 28 45 4E 54 45 52", "factory_enter"},
        {"1F 46 4D 28 41 42 43 44 45", "factory_other"},
    };
    for (const auto& [request, kind] : cases) {
        std::map<std::string, uint64_t> expected = emulator.Asked();
        // Incrementing a missing key would create it; this check makes a kind that status does not
        // list fail by name.
        ASSERT_EQ(expected.count(kind), 1u) << kind;
        // For the process_identifier case both increments hit the same counter, so it has to rise
        // by 2.
        ++expected[kind];
        ++expected["process_identifier"];  // the marker that Ask sends behind the request
        bool echoed = false;
        emulator.Ask(Hex(request), &echoed);
        ASSERT_TRUE(echoed) << request;
        EXPECT_EQ(emulator.Asked(), expected) << request;
    }
    // Leaving the user setting mode restarts the device; it was asked once all the same.
    ASSERT_TRUE(emulator.Send(Hex("1D 28 45 04 00 02 4F 55 54")));
    EXPECT_TRUE(emulator.WaitDeviceClosed());
    EXPECT_EQ(emulator.Asked()["user_setting_leave"], 1u);
}

}  // namespace
