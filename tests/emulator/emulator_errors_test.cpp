// What errors while printing need of the device: the customer display behind the printer, the
// replies that control commands produce, and faults that fire at a point of the data.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator_process.h"

namespace {

Bytes Pid(const char* id) {
    return EmulatorProcess::ProcessIdRequest(id);
}

// Fetches the display log over a control connection of its own: the answer has several lines, and
// Control would leave those behind the first in its buffer for the next call. The first line and
// the closing "end" are dropped.
std::vector<std::string> DisplayLog(EmulatorProcess& emulator) {
    std::vector<std::string> lines;
    const int fd = emulator.ConnectControl();
    const std::string request = "display\n";
    if (fd < 0 || send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        return {"<no control>"};
    }
    std::string text;
    char buffer[4096];
    // The reply may come in pieces, so it is collected until the closing line is in. Both line
    // breaks are part of the search, so "end" inside displayed text does not stop the loop.
    while (text.find("\nend\n") == std::string::npos && text != "ok\nend\n") {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    // Skips the "ok" line. When no line break came, npos + 1 wraps to 0 and the loop below finds
    // nothing to split.
    size_t at = text.find('\n') + 1;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    if (!lines.empty() && lines.back() == "end") {
        lines.pop_back();
    }
    return lines;
}

TEST(EmulatorDisplay, ShowsWhatIsWrittenWhileSelectedAndLogsIt) {
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<std::string> log;
        std::vector<std::string> paper;
    };
    const Bytes display = Hex("1B 3D 02");
    const Bytes printer = Hex("1B 3D 01");
    // A log entry is made when the display is deselected, its rows parted by "|". 1F 24 03 02 puts
    // the cursor at column 3 of row 2, hence two spaces before WORLD; 25 x split into 20 and 5;
    // the third line in overwrite mode lands in the top row, giving "C|B".
    const Case cases[] = {
        {"two rows by cursor position",
         display + Hex("0C") + "HELLO" + Hex("1F 24 03 02") + "WORLD" + printer + "after\n",
         {"show HELLO|  WORLD"},
         {"text after"}},
        {"long text wraps to the second row",
         display + std::string(25, 'x') + printer,
         {"show " + std::string(20, 'x') + "|xxxxx"},
         {}},
        {"overwrite mode goes back to the top row", display + "A\r\nB\r\nC" + printer, {"show C|B"}, {}},
        {"vertical scroll mode moves the rows up",
         display + Hex("1F 02") + "A\r\nB\r\nC" + printer,
         {"show B|C"},
         {}},
        {"both selected", Hex("1B 3D 03") + "both\n" + printer, {"show both"}, {"text both"}},
        {"escaped bytes", display + "a|b\\" + printer, {"show a\\x7Cb\\x5C"}, {}},
        {"initialise clears", display + "old" + Hex("1B 40") + "new" + printer, {"show new"}, {}},
        {"every deselection logs",
         display + "1" + printer + display + Hex("0D") + "2" + printer,
         {"show 1", "show 2"},
         {}},
    };
    for (const auto& c : cases) {
        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
        ASSERT_TRUE(emulator.ConnectDevice());
        bool echoed = false;
        // The streams end with the printer selected, so the marker that Ask adds reaches the
        // printer and its echo shows that the stream was worked off.
        emulator.Ask(c.stream, &echoed);
        ASSERT_TRUE(echoed) << c.what;
        EXPECT_EQ(DisplayLog(emulator), c.log) << c.what;
        EXPECT_EQ(emulator.Paper(), c.paper) << c.what;
    }
}

TEST(EmulatorDisplay, LogByCaseAndTheDisplayGoesOnWhileThePrinterIsStopped) {
    const Bytes display = Hex("1B 3D 02");
    const Bytes printer = Hex("1B 3D 01");
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    ASSERT_EQ(emulator.Control("cover open"), "ok");
    // The display shows its data although the printer is stopped; the receipt behind it waits, and
    // so does the next selection of the display behind the receipt.
    ASSERT_TRUE(emulator.Send(display + "TOTAL 9.99" + printer + "receipt\n" + display));
    ASSERT_TRUE(emulator.WaitStatus("display", "\"TOTAL 9.99\""));
    EXPECT_EQ(emulator.StatusField("display_selected"), "false");
    EXPECT_EQ(DisplayLog(emulator), std::vector<std::string>{"show TOTAL 9.99"});
    EXPECT_TRUE(emulator.Paper().empty());
    ASSERT_EQ(emulator.Control("cover close"), "ok");
    // Ask can get its echo now that the cover is closed. First the held receipt prints and the
    // held selection takes effect; then this request deselects the display, which makes the
    // second, equal log entry.
    EXPECT_EQ(emulator.Ask(printer), "");
    EXPECT_EQ(emulator.Paper(), std::vector<std::string>{"text receipt"});
    EXPECT_EQ(DisplayLog(emulator), (std::vector<std::string>{"show TOTAL 9.99", "show TOTAL 9.99"}));
    ASSERT_EQ(emulator.Control("reset-display"), "ok");
    EXPECT_TRUE(DisplayLog(emulator).empty());
}

TEST(EmulatorReplyControls, EachControlGivesItsReplyByteForByte) {
    struct Case {
        const char* model;
        const char* enable;  // hex sent first; its answer is not checked
        const char* control;
        const char* request;  // hex sent after the control, answered at once
        const char* expected;
    };
    // In the rows with 1D 61 FF, four status bytes such as 18 04 00 00 come unasked, followed by
    // one byte for each of the two 10 04 requests (16, then 52). Rows with an empty request check
    // what the control line alone sends.
    const Case cases[] = {
        {"QK-T40III", "", "clear-response 24", "10 14 08 01 03 14 01 06 02 08", "37 24 00"},
        {"QK-T40III", "", "clear-response 25", "10 14 08 01 03 14 01 06 02 08", "37 25 00"},
        {"QK-T40III", "1D 61 FF", "mechanical-error on", "10 04 03 10 04 02", "18 04 00 00 16 52"},
        {"QK-T40III", "1D 61 FF", "unrecoverable-error on", "10 04 03 10 04 01", "18 20 00 00 32 1A"},
        {"QK-T40II", "1D 6A FF", "ink 02 20", "", "35 42 60 00"},
        {"QK-W300", "10 14 07 05", "battery 10", "", "37 4E 31 30 00"},
        {"QK-T40III", "", "notice error 61", "", "37 2E 61 00"},
    };
    for (const auto& c : cases) {
        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.Start({"--model", c.model}));
        ASSERT_TRUE(emulator.ConnectDevice());
        // Reads away whatever the enabling request brings, so that it cannot show up in the answer
        // compared below.
        emulator.AskNow(Hex(c.enable));
        ASSERT_EQ(emulator.Control(c.control), "ok") << c.control;
        // AskNow and not Ask: its marker is answered in real time, also while an error holds up
        // the ordinary data.
        EXPECT_EQ(ToHex(emulator.AskNow(Hex(c.request))), c.expected) << c.control;
    }
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    ASSERT_EQ(emulator.Control("mechanical-error on"), "ok");
    ASSERT_EQ(emulator.Control("mechanical-error off"), "ok");
    EXPECT_EQ(emulator.StatusField("state"), "\"online\"");
    // A 26 where 24 and 25 work, missing or surplus bytes, a 00, and a 1 in place of on or off are
    // refused.
    for (const char* bad : {"clear-response 26", "ink 02", "ink 0203 04", "battery", "battery 123456789",
                            "notice error", "notice error 00", "notice error 6162", "mechanical-error 1"}) {
        EXPECT_EQ(emulator.Control(bad).rfind("error", 0), 0u) << bad;
    }
}

TEST(EmulatorTriggers, CoverOpensInTheMiddleOfAGivenPageAndTheRestWaits) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III", "--page-marks"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    emulator.AskNow(Hex("1D 61 FF"));
    // The four bytes are counted from the start of page 2: 61 0A 62 62, which is the end of "bb"
    // before its line break.
    ASSERT_EQ(emulator.Control("at page 2 byte 4 cover open"), "ok");
    EXPECT_EQ(emulator.StatusField("triggers_pending"), "1");
    ASSERT_TRUE(emulator.Send("one\n" + Pid("AAA1") + "a\nbb\nc\n" + Pid("AAA2") + "three\n" + Pid("AAA3")));
    // Page 1 comes back, then the cover opens after "a\nbb" of page 2: the rest waits.
    bool found = false;
    EXPECT_EQ(ToHex(emulator.ReadUntil(EmulatorProcess::ProcessIdEcho("AAA1"), found)), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(ToHex(emulator.Read(4)), "38 00 00 00");
    EXPECT_EQ(emulator.StatusField("triggers_fired"), "1");
    // "bb" has been taken in but is missing here, since its line is not ended yet; it appears
    // after the cover is closed.
    EXPECT_EQ(emulator.Paper(), (std::vector<std::string>{"text one", "page 1 pid 41414131", "text a"}));
    ASSERT_EQ(emulator.Control("cover close"), "ok");
    EXPECT_EQ(ToHex(emulator.Read(4)), "10 00 00 00");
    // Reading up to the third echo returns the second one alone, which shows the order and that no
    // other byte came between.
    EXPECT_EQ(ToHex(emulator.ReadUntil(EmulatorProcess::ProcessIdEcho("AAA3"), found)),
              ToHex(EmulatorProcess::ProcessIdEcho("AAA2")));
    EXPECT_EQ(emulator.Paper(),
              (std::vector<std::string>{"text one", "page 1 pid 41414131", "text a", "text bb", "text c",
                                        "page 2 pid 41414132", "text three", "page 3 pid 41414133"}));
}

TEST(EmulatorTriggers, AtThePageEndTheConfirmationWaitsForTheFault) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    ASSERT_EQ(emulator.Control("at page 1 end paper end"), "ok");
    ASSERT_TRUE(emulator.Send("last page\n" + Pid("ENDS")));
    // Everything was printed, but the request that confirms it is held while the paper is out.
    EXPECT_EQ(ToHex(emulator.AskNow("")), "");
    EXPECT_EQ(emulator.StatusField("state"), "\"offline\"");
    // The held request: seven header bytes and the four of the id.
    EXPECT_EQ(emulator.StatusField("bytes_queued"), "11");
    EXPECT_EQ(emulator.Paper(), std::vector<std::string>{"text last page"});
    ASSERT_EQ(emulator.Control("paper ok"), "ok");
    bool found = false;
    emulator.ReadUntil(EmulatorProcess::ProcessIdEcho("ENDS"), found);
    EXPECT_TRUE(found);
}

TEST(EmulatorTriggers, PowerOffAtAByteOffsetAndTriggersThatAreCleared) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    ASSERT_EQ(emulator.Control("at byte 100 cover open"), "ok");
    ASSERT_EQ(emulator.Control("at clear"), "ok");
    // The offset counts "ab" and its line break, so the first line is printed and "cd" is lost
    // with the power.
    ASSERT_EQ(emulator.Control("at byte 3 power off"), "ok");
    ASSERT_TRUE(emulator.Send("ab\ncd\n" + Pid("OFF!")));
    EXPECT_TRUE(emulator.WaitDeviceClosed());
    EXPECT_EQ(emulator.StatusField("state"), "\"off\"");
    EXPECT_EQ(emulator.Paper(), std::vector<std::string>{"text ab"});
    EXPECT_EQ(emulator.StatusField("triggers_pending"), "0");
    EXPECT_EQ(emulator.StatusField("triggers_fired"), "1");
    ASSERT_EQ(emulator.Control("power on"), "ok");
    ASSERT_TRUE(emulator.ConnectDevice());
    EXPECT_EQ(emulator.Ask("on\n"), "");
    // The paper log outlasts the power cycle, the unprinted "cd" does not.
    EXPECT_EQ(emulator.Paper(), (std::vector<std::string>{"text ab", "text on"}));
    for (const char* bad : {"at", "at byte", "at byte x cover open", "at byte 3",
                            "at page 0 byte 1 cover open", "at page 1 middle cover open",
                            "at byte 1 frobnicate", "at byte 1 paper sideways", "at page 2 end power on"}) {
        EXPECT_EQ(emulator.Control(bad).rfind("error", 0), 0u) << bad;
    }
    // A refused line must leave no trigger behind.
    EXPECT_EQ(emulator.StatusField("triggers_pending"), "0");
}

}  // namespace
