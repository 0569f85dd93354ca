// Status back, faults, the paper log, power and connection handling, the control protocol and
// robustness against bad input, all through the emulator's two connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "emulator_process.h"

namespace {

// Fixed bits of a status block: first byte bit 4 set and bits 0, 1, 7 clear; bits 4 and 7 of the
// other bytes clear.
bool HasStatusBlockShape(const Bytes& block) {
    if (block.size() != 4) {
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(block.data());
    // 0x93 selects bits 7, 4, 1 and 0, of which bit 4 alone may be set: 0x38 & 0x93 = 0x10 passes.
    // 0x90 selects bits 7 and 4, so 0x0F passes in the other bytes.
    return (b[0] & 0x93) == 0x10 && (b[1] & 0x90) == 0 && (b[2] & 0x90) == 0 && (b[3] & 0x90) == 0;
}

TEST(EmulatorStatusBack, BlockAtOnceWhenEnabledAndOnEveryChangeOfState) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    // Before it is enabled, a fault sends nothing.
    ASSERT_EQ(emulator.Control("cover open"), "ok");
    ASSERT_EQ(emulator.Control("cover close"), "ok");
    // GS a with FF enables status back and is answered with a block of the current state. A block
    // sent by the two faults above would stand before this one.
    EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 61 FF"))), "10 00 00 00");

    struct FaultCase {
        const char* control;
        const char* block;  // "" when the state does not change
    };
    // The rows run in order on one emulator, each starting from the state the row before left.
    // First byte: 10 is the fixed bit, 08 is added when offline and 20 for the open cover, so
    // cover open gives 38. Second byte: 08 is the cutter error. Third byte: 03 is paper near-end,
    // and paper end adds 0C to make 0F.
    const FaultCase cases[] = {
        {"cover open", "38 00 00 00"},      {"cover open", ""},
        {"cover close", "10 00 00 00"},     {"paper near-end", "10 00 03 00"},
        {"paper end", "18 00 0F 00"},       {"paper ok", "10 00 00 00"},
        {"offline on", "18 00 00 00"},      {"offline off", "10 00 00 00"},
        {"cutter-error on", "18 08 00 00"}, {"cutter-error off", "10 00 00 00"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(emulator.Control(c.control), "ok") << c.control;
        // Whatever the fault sent arrives before the answer to a later request.
        const Bytes sent = emulator.AskNow("");
        EXPECT_EQ(ToHex(sent), c.block) << c.control;
        if (!sent.empty()) {
            EXPECT_TRUE(HasStatusBlockShape(sent)) << c.control;
        }
    }
    // Real-time status follows the faults too.
    ASSERT_EQ(emulator.Control("cover open"), "ok");
    // The block of the fault is read first; left unread, it would stand before the answers to the
    // next request.
    EXPECT_EQ(ToHex(emulator.Read(4)), "38 00 00 00");
    // Two real-time requests, answered in order. 12 holds the fixed bits of such an answer: n = 1
    // adds 08 for offline (1A), n = 2 adds 04 for the open cover (16).
    EXPECT_EQ(ToHex(emulator.AskNow(Hex("10 04 01 10 04 02"))), "1A 16");
    ASSERT_EQ(emulator.Control("cover close"), "ok");
    EXPECT_EQ(ToHex(emulator.Read(4)), "10 00 00 00");
    ASSERT_EQ(emulator.Control("cutter-error on"), "ok");
    EXPECT_EQ(ToHex(emulator.Read(4)), "18 08 00 00");
    // n = 3 asks for the error status: 12 + 08 for the cutter error = 1A.
    EXPECT_EQ(ToHex(emulator.AskNow(Hex("10 04 03"))), "1A");
    // Switching status back off stops the blocks.
    ASSERT_EQ(emulator.Control("cutter-error off"), "ok");
    EXPECT_EQ(ToHex(emulator.Read(4)), "10 00 00 00");
    EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 61 00"))), "");
    ASSERT_EQ(emulator.Control("offline on"), "ok");
    // Going offline would have sent an 18 00 00 00 block before this answer if status back were
    // still on.
    EXPECT_EQ(ToHex(emulator.AskNow(Hex("10 04 01"))), "1A");
}

TEST(EmulatorPaper, ReceiptWithTextCutImageAndBarcode) {
    // The process id keeps test runs side by side apart, and removing the file first keeps the
    // lines of an earlier run out of the comparison.
    const std::string file = ::testing::TempDir() + "/emulator_paper_" + std::to_string(getpid()) + ".log";
    std::remove(file.c_str());
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-R30", "--paper", file}));
    ASSERT_TRUE(emulator.ConnectDevice());
    Bytes receipt = Hex("1B 40") + "SHOP 42\n" + Hex("1B 21 08") + "Total\t9.99\n";
    // Mode 21 is 24 dots high, so a column takes 3 bytes: 4 columns x 3 = 12. A wrong count would
    // make the parser take the next command as image data.
    receipt += Hex("1B 2A 21 04 00") + Bytes(12, '\xFF');          // 24-dot bit image, 4 columns
    // The width is given in bytes and the height in rows: 2 bytes x 8 = 16 dots, and 2 x 3 rows =
    // 6 data bytes.
    receipt += Hex("1D 76 30 00 02 00 03 00") + Bytes(6, '\x0F');  // raster 16 x 3
    receipt += Hex("1D 6B 04") + "12345" + Bytes(1, '\0');         // CODE39, zero-terminated form
    // This form has no terminator; the 05 counts {, B, A, the backslash and 1.
    receipt += Hex("1D 6B 49 05") + "{BA\\1";                      // CODE128 with a length
    // The length 08 00 covers the three bytes 31 50 30 and the five of HELLO. The first command
    // stores the data and the second prints it, so the two together give one log line.
    receipt += Hex("1D 28 6B 08 00 31 50 30") + "HELLO" + Hex("1D 28 6B 03 00 31 51 30");  // QR code
    // The cut comes without a line feed, so the text still waiting in the line has to be logged
    // before it.
    receipt += "no newline" + Hex("1D 56 42 00");  // feed and partial cut
    receipt += Hex("1B 64 02 1B 69");              // feed 2, full cut
    ASSERT_TRUE(emulator.Send(receipt));
    // Ask adds a request of its own and returns what came before its answer. It therefore waits
    // until the whole receipt has been processed, and the empty result shows that nothing in it
    // caused a reply.
    EXPECT_EQ(emulator.Ask(""), "");
    // Control characters and the backslash are logged as \xNN: the tab in "Total\t9.99" becomes
    // \x09, followed by 9.99, and the backslash in the barcode becomes \x5C. Initialising and
    // setting the print mode leave no line.
    const std::vector<std::string> expected = {
        "text SHOP 42",
        "text Total\\x099.99",
        "image 4x24",
        "image 16x3",
        "barcode CODE39 12345",
        "barcode CODE128 {BA\\x5C1",
        "qrcode HELLO",
        "text no newline",
        "cut partial",
        "feed 2",
        "cut full",
    };
    EXPECT_EQ(emulator.Paper(), expected);
    EXPECT_EQ(emulator.Control("reset-paper"), "ok");
    EXPECT_TRUE(emulator.Paper().empty());
    // The emulator ends before the file is read, so its output is complete. The file must still
    // hold all eleven lines: reset-paper emptied the log kept for the control connection, not the
    // file.
    EXPECT_EQ(emulator.Quit(), 0);

    std::ifstream written(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(written, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    std::remove(file.c_str());
}

TEST(EmulatorPower, OffClosesAndRefusesOnComesBackWithStatusBackOff) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 61 FF"))), "10 00 00 00");
    ASSERT_EQ(emulator.Control("power off"), "ok");
    EXPECT_TRUE(emulator.WaitDeviceClosed());
    // While the power is off the port takes no connection, but the control connection goes on
    // answering, as the next line shows.
    EXPECT_FALSE(emulator.ConnectDevice());
    EXPECT_EQ(emulator.StatusField("state"), "\"off\"");
    ASSERT_EQ(emulator.Control("power on"), "ok");
    ASSERT_TRUE(emulator.ConnectDevice());
    EXPECT_EQ(emulator.StatusField("state"), "\"online\"");
    // After power-on status back is off until the host enables it again.
    ASSERT_EQ(emulator.Control("cover open"), "ok");
    // The single byte 1A (12 + 08 for offline) shows two things: the open cover took the printer
    // offline, and no 38 block was sent for it.
    EXPECT_EQ(ToHex(emulator.AskNow(Hex("10 04 01"))), "1A");
    // Status commands still act while printing is stopped; only what goes on paper waits.
    EXPECT_EQ(ToHex(emulator.AskNow(Hex("1D 61 FF"))), "38 00 00 00");

    // A dropped connection may be opened again at once.
    ASSERT_EQ(emulator.Control("disconnect"), "ok");
    EXPECT_TRUE(emulator.WaitDeviceClosed());
    ASSERT_TRUE(emulator.ConnectDevice());
    // The cover is still open, so the answer is still 1A. Status back was on for the dropped
    // connection; the new one starts without it.
    EXPECT_EQ(ToHex(emulator.AskNow(Hex("10 04 01"))), "1A");
    // The count runs over the whole life of the emulator: the first connection, the one after
    // power on and the one after the disconnect. The refused attempt is not among them.
    EXPECT_EQ(emulator.StatusField("connections"), "3");
}

TEST(EmulatorPower, EachHostConnectionHasItsOwnRepliesAndStatusBack) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 61 FF"))), "10 00 00 00");
    // TakeDevice hands over the descriptor without closing the connection, so a second one can be
    // opened beside it; the hosts count of 2 confirms that. UseDevice makes a descriptor the
    // current one again.
    const int first = emulator.TakeDevice();
    ASSERT_TRUE(emulator.ConnectDevice());
    EXPECT_EQ(emulator.StatusField("hosts"), "2");
    // Half a command from the second host does not disturb the first one's requests.
    ASSERT_TRUE(emulator.Send(Hex("1D 49")));
    const int second = emulator.TakeDevice();
    emulator.UseDevice(first);
    // With one parser shared by both hosts, the 1D sent here would complete the second host's
    // unfinished 1D 49, and the answer would not be 28.
    EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 49 01"))), "28");
    ASSERT_EQ(emulator.Control("paper near-end"), "ok");
    EXPECT_EQ(ToHex(emulator.AskNow("")), "10 00 03 00");
    // The second host did not enable status back: it gets only the answer to its own request.
    emulator.UseDevice(second);
    // 01 is the missing third byte: it completes the 1D 49 sent before the switch. A result of 28
    // alone also shows that the near-end block did not reach this connection.
    EXPECT_EQ(ToHex(emulator.Ask(Hex("01"))), "28");
}

TEST(EmulatorSettings, MemorySwitchWriteTakesEffectAfterTheRestart) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-J210", "--restart-ms", "50"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    // The two bytes after 45 are the length, low byte first, of all that follows: here 3, for the
    // function 01 and the letters IN. The commands below are built the same way, and a changed
    // parameter needs a new length.
    const Bytes enter = Hex("1D 28 45 03 00 01 49 4E");
    // One character for each switch bit, from bit 8 down to bit 1: 1 sets the bit and 2 leaves it
    // as it is. Starting from 00000000, 22222121 sets bits 3 and 1, which reads back as 00000101.
    // Length 0A = function, switch number and 8 characters.
    const Bytes setSwitch1 = Hex("1D 28 45 0A 00 03 01") + "22222121";
    // Sets value 0B (11) to 1, the last two bytes being the value with the low byte first.
    const Bytes setValue11 = Hex("1D 28 45 04 00 05 0B 01 00");
    const Bytes leave = Hex("1D 28 45 04 00 02 4F 55 54");
    // Outside the user setting mode the writes are ignored.
    EXPECT_EQ(emulator.Ask(setSwitch1 + setValue11), "");
    EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 28 45 02 00 04 01"))),
              ToHex(Hex("37 21") + "00000000" + Bytes(1, 0)));
    ASSERT_TRUE(emulator.Send(enter + setSwitch1 + setValue11 + leave));
    // Leaving the mode restarts the emulator, which closes the connection. The port may refuse for
    // a moment, hence the repeated attempts below.
    EXPECT_TRUE(emulator.WaitDeviceClosed());
    ASSERT_TRUE(emulator.ConnectDeviceWithin(5000));
    EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 28 45 02 00 04 01"))),
              ToHex(Hex("37 21") + "00000101" + Bytes(1, 0)));
    // The answer is the number 11, the separator 1F, the value 1 and a zero byte. The literal is
    // split after \x1F because a hex escape takes in all the hex digits behind it: "\x1F1" would
    // be one character.
    EXPECT_EQ(ToHex(emulator.Ask(Hex("1D 28 45 02 00 06 0B"))), ToHex(Hex("37 27") +
                                                                      "11\x1F"
                                                                      "1" +
                                                                      Bytes(1, 0)));
}

TEST(EmulatorControl, InjectMuteAndDelay) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    ASSERT_EQ(emulator.Control("inject 37 22 41 42 43 44 00"), "ok");
    EXPECT_EQ(ToHex(emulator.Read(7)), "37 22 41 42 43 44 00");
    // The digits may also come without spaces: eight of them make the four bytes 10 00 00 00.
    ASSERT_EQ(emulator.Control("inject 10000000"), "ok");
    EXPECT_EQ(ToHex(emulator.Read(4)), "10 00 00 00");

    ASSERT_EQ(emulator.Control("mute on"), "ok");
    const std::string answeredBefore = emulator.StatusField("requests_answered");
    // Two requests of three bytes each. The count of 6 shows that a muted emulator still takes in
    // what it is sent, and that injected bytes are not counted as received.
    ASSERT_TRUE(emulator.Send(Hex("10 04 01 1D 49 01")));
    EXPECT_EQ(emulator.StatusField("bytes_received"), "6");
    ASSERT_EQ(emulator.Control("mute off"), "ok");
    EXPECT_EQ(ToHex(emulator.Ask(Hex("10 04 02"))), "12");  // nothing of the muted requests came
    // The two are 10 04 02 and the request Ask adds at its end. The muted requests do not count as
    // answered.
    EXPECT_EQ(std::stoul(emulator.StatusField("requests_answered")), std::stoul(answeredBefore) + 2);

    ASSERT_EQ(emulator.Control("delay 300"), "ok");
    // The clock starts before the request is sent, so the measured time cannot be shorter than the
    // delay itself; 290 instead of 300 allows for timer rounding.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(emulator.Send(Hex("10 04 01")));
    EXPECT_EQ(ToHex(emulator.Read(1, 5000)), "12");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

TEST(EmulatorControl, AControllerThatDoesNotReadStallsNothing) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    Bytes lines;
    for (int i = 0; i < 50000; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(emulator.Send(lines));
    // Waits until all the lines are printed, so that the listings requested below are full-sized.
    EXPECT_EQ(emulator.Ask(""), "");
    const int idle = emulator.ConnectControl();
    ASSERT_GE(idle, 0);
    std::string requests;
    for (int i = 0; i < 16; ++i) {
        requests += "paper\n";
    }
    ASSERT_EQ(send(idle, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
    // Several megabytes of answers wait for that controller; the device and the other controller go on.
    EXPECT_EQ(ToHex(emulator.Ask(Hex("10 04 01"))), "12");
    // The idle connection stays open and unread up to here, so this answer, over the other control
    // connection, has to come while the listings are still waiting.
    EXPECT_EQ(emulator.StatusField("paper_lines"), "50000");
    close(idle);
}

TEST(EmulatorControl, BadLinesGetAnErrorAndChangeNothing) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    const std::string before = emulator.Control("status");
    // rfind with position 0 looks at the start of the string alone, so this tests for a prefix.
    ASSERT_EQ(before.rfind("ok {", 0), 0u);
    // Covers a missing argument, an unknown one and one too many for a command that takes none,
    // plus hex input with an odd digit count, a non-hex digit or a 0x prefix. "COVER open" shows
    // that case matters.
    const char* bad[] = {"",
                         "cover",
                         "cover ajar",
                         "paper sideways",
                         "offline maybe",
                         "cutter-error 1",
                         "power standby",
                         "mute",
                         "delay",
                         "delay -5",
                         "delay soon",
                         "inject",
                         "inject 1",
                         "inject 1G",
                         "inject 0x10",
                         "status now",
                         "reset-paper all",
                         "quit now",
                         "COVER open",
                         "frobnicate",
                         "disconnect now"};
    for (const char* line : bad) {
        const std::string answer = emulator.Control(line);
        EXPECT_EQ(answer.rfind("error", 0), 0u) << "'" << line << "' -> " << answer;
    }
    // The whole status text is compared, counters included. It has to come before the Ask below,
    // whose own request adds to the bytes received.
    EXPECT_EQ(emulator.Control("status"), before);
    EXPECT_EQ(emulator.Ask(""), "");  // nothing was injected
    // A disconnect without a connection is an error too.
    emulator.CloseDevice();
    // The emulator must have noticed the close first; otherwise the disconnect below would still
    // find a connection and succeed.
    ASSERT_EQ(emulator.StatusField("connected"), "false");
    EXPECT_EQ(emulator.Control("disconnect").rfind("error", 0), 0u);
}

TEST(EmulatorRobustness, GarbageAndTruncatedCommandsNeitherCrashNorStall) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III", "--command-timeout-ms", "100"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    // A truncated command is given up once its rest does not come. Nothing may be sent meanwhile:
    // every byte would belong to the command and start its time-out again.
    const Bytes truncated = Hex("1D 28 45 02");
    ASSERT_TRUE(emulator.Send(truncated));
    // The status is asked over the control connection, so waiting here sends nothing to the
    // device.
    ASSERT_TRUE(emulator.WaitStatus("abandoned_commands", "1"));
    EXPECT_EQ(emulator.StatusField("pending_commands"), "0");
    bool echoed = false;
    const Bytes select = Hex("1B 3D 01");
    // echoed tells whether the answer to the request Ask adds at its end came back, that is,
    // whether the device side is still processing input.
    emulator.Ask(select, &echoed);
    EXPECT_TRUE(echoed);

    // The seed is fixed, so a failure can be repeated with the same bytes.
    std::mt19937 random(1234);
    Bytes garbage(256 * 1024, '\0');
    for (auto& b : garbage) {
        b = static_cast<char>(random() & 0xFF);
    }
    ASSERT_TRUE(emulator.Send(garbage));
    // Commands that swallow the bytes behind them are given up after the time-out; once every byte
    // is in and nothing is pending, the next request is answered. ESC = 1 undoes a deselection
    // hidden in the garbage.
    const size_t ask = select.size() + EmulatorProcess::ProcessIdRequest("    ").size();
    ASSERT_TRUE(
        emulator.WaitStatus("bytes_received", std::to_string(truncated.size() + ask + garbage.size())));
    // Checked after the byte count: before all the garbage is in, nothing may be pending for a
    // moment although more commands follow.
    ASSERT_TRUE(emulator.WaitStatus("pending_commands", "0"));
    ASSERT_EQ(emulator.Control("sheet insert"), "ok");  // ends a sheet wait hidden in the garbage
    echoed = false;
    emulator.Ask(select, &echoed);
    EXPECT_TRUE(echoed);
    EXPECT_GT(std::stoul(emulator.StatusField("unknown_commands")), 10u);
    // The state the garbage left behind is not known, so only the length is checked: two hex
    // digits, one byte.
    EXPECT_EQ(ToHex(emulator.Ask(Hex("10 04 01"))).size(), 2u);
    EXPECT_EQ(emulator.Quit(), 0);
}

TEST(EmulatorProcessLifetime, StartupLineLoopbackOnlyAndCleanEnds) {
    {
        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.Start({}));
        const std::string& line = emulator.FirstLine();
        const size_t control = line.find(" control 127.0.0.1:");
        EXPECT_EQ(line.rfind("listening 127.0.0.1:", 0), 0u) << line;
        ASSERT_NE(control, std::string::npos) << line;
        EXPECT_GT(emulator.DevicePort(), 0) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789", control + 19), std::string::npos) << line;
        EXPECT_EQ(line.substr(20, control - 20), std::to_string(emulator.DevicePort())) << line;
        EXPECT_EQ(emulator.StatusField("model"), "\"QK-R30\"");  // the first model that is not generic
        const int status = emulator.Terminate(SIGTERM);
        // WIFEXITED is false for a process killed by the signal, so the emulator has to handle
        // SIGTERM and exit by itself with 0.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(emulator.RemainingStdout(), "");
    }
    {
        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.Start({"--model", "QK-W300"}));
        EXPECT_EQ(emulator.StatusField("model"), "\"QK-W300\"");
        const int status = emulator.Quit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(emulator.RemainingStdout(), "");
    }
    // An address other than loopback is refused for either port unless --allow-remote is given, as
    // the last case shows. Port 0 lets the system choose a free port, so a refusal cannot come
    // from a port in use.
    const std::vector<std::vector<std::string>> refused = {
        {"--listen", "0.0.0.0:0"}, {"--control", "0.0.0.0:0"}, {"--listen", "nowhere"},
        {"--model", "QK-NONE"},    {"--speed", "fast"},        {"--bogus"},
    };
    for (const auto& arguments : refused) {
        EmulatorProcess emulator;
        EXPECT_FALSE(emulator.Start(arguments)) << arguments[0];
        // Start returning false does not show why the process failed; the exit code 2 does, and
        // sets a refused argument apart from a crash.
        const int status = emulator.WaitExit(5000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arguments[0];
    }
    EmulatorProcess remote;
    ASSERT_TRUE(remote.Start({"--listen", "0.0.0.0:0", "--allow-remote"}));
    EXPECT_EQ(remote.FirstLine().rfind("listening 0.0.0.0:", 0), 0u);
}

TEST(EmulatorPty, SerialLineAnswersLikeTheNetworkPort) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--pty", "--model", "QK-T40III"}));
    const std::string path = emulator.DeviceAddress();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << emulator.FirstLine();
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(fd, &raw), 0);
    // Without raw mode the terminal would hold the input back until a line feed, which the two
    // answer bytes do not contain, and could echo or translate bytes.
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 30;  // a read gives up after 3 s
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
    const Bytes request = Hex("10 04 01 1D 49 01");
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes answer;
    char buffer[16];
    ssize_t got;
    // The two answers may arrive in separate reads. A read that times out returns 0, which ends
    // the loop and leaves a short answer for the comparison to report.
    while (answer.size() < 2 && (got = read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(ToHex(answer), "12 28");
    close(fd);
    EXPECT_EQ(emulator.Quit(), 0);
}

}  // namespace

namespace {

TEST(EmulatorRobustness, CommandsSplitAtEveryByteActAsWhenSentWhole) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-J210"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    // The stream mixes commands ended in different ways: by a line feed, by a zero byte, by a
    // length and by a fixed size. Each form must keep its place when the input stops in the
    // middle.
    Bytes stream = "A\n" + Hex("1D 6B 04") + "99" + Bytes(1, '\0');
    stream +=
        Hex("1B 2A 00 02 00 01 02") + Hex("1D 28 6B 05 00 31 50 30") + "QR" + Hex("1D 28 6B 03 00 31 51 30");
    stream += Hex("1D 28 45 02 00 06 0C") + Hex("10 04 04") + Hex("1D 49 43") + Hex("1D 56 01");
    // One byte at a time, each taken in by the emulator before the next is sent.
    uint64_t sent = 0;
    for (char byte : stream) {
        ASSERT_TRUE(emulator.Send(Bytes(1, byte)));
        ++sent;
        bool taken = false;
        // There is no sleep: the round trip of the status request is the pause, and after 100 of
        // them the byte counts as lost. Nothing else is sent to the device in this loop, so the
        // count must equal sent exactly.
        for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
            taken = emulator.StatusField("bytes_received") == std::to_string(sent);
        }
        ASSERT_TRUE(taken) << "byte " << sent;
    }
    // The replies have collected unread during the loop and come out in the order of their
    // requests: value 12 (0C) with the content 0, the real-time status 12, and 5F with the model
    // name and a zero byte.
    EXPECT_EQ(ToHex(emulator.Ask("")),
              ToHex(Hex("37 27") +
                    "12\x1F"
                    "0" +
                    Bytes(1, '\0') + Hex("12") + Hex("5F") + "QK-J210" + Bytes(1, '\0')));
    const std::vector<std::string> expected = {"text A", "barcode CODE39 99", "image 2x8", "qrcode QR",
                                               "cut partial"};
    EXPECT_EQ(emulator.Paper(), expected);
    // A parser that gave up a command at a gap would read the rest as new commands, and some of
    // those bytes would be counted here.
    EXPECT_EQ(emulator.StatusField("unknown_commands"), "0");
}

}  // namespace
