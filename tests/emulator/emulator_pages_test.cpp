// Pages as the library's send engine delimits them (a process identifier request or a status
// request after each page) and the wait for a sheet, seen in the paper log.
#include <gtest/gtest.h>

#include "emulator_process.h"

namespace {

Bytes Pid(const char* id) {
    return EmulatorProcess::ProcessIdRequest(id);
}

TEST(EmulatorPages, EveryNonEmptyPageEndsWithItsMark) {
    struct Case {
        const char* what;
        Bytes data;
        std::vector<std::string> paper;
        int pages;
    };
    // Marks show the id as hex, AAAA as 41414141. In the pending-line case the mark first ends
    // "half"; the line break behind it then prints an empty line that belongs to a page not yet
    // ended, so pages stays 1.
    const Case cases[] = {
        {"three pages, each with its identifier",
         "one\n" + Pid("AAAA") + "two\n" + Pid("AAAB") + "three\n" + Pid("AAAC"),
         {"text one", "page 1 pid 41414141", "text two", "page 2 pid 41414142", "text three",
          "page 3 pid 41414143"},
         3},
        {"a request after a page end makes no empty page",
         "one\n" + Pid("AAAA") + Pid("AAAA") + Hex("1D 72 01"),
         {"text one", "page 1 pid 41414141"},
         1},
        {"the status request ends a page too", "one\n" + Hex("1D 72 01"), {"text one", "page 1 status"}, 1},
        {"a mark ends a pending line",
         "half" + Pid("BBBB") + "\n",
         {"text half", "page 1 pid 42424242", "text"},
         1},
        {"status and setting commands are no page data",
         Hex("1B 3D 01 1D 61 FF 1D 49 01") + Pid("CCCC"),
         {},
         0},
        {"a cut is page data", Hex("1D 56 01") + Pid("DDDD"), {"cut partial", "page 1 pid 44444444"}, 1},
    };
    for (const auto& c : cases) {
        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.Start({"--model", "QK-T40III", "--page-marks"}));
        ASSERT_TRUE(emulator.ConnectDevice());
        bool answered = false;
        // Ask would add a process identifier request, which can itself end a page and so add a
        // mark and raise the count; the real-time marker of AskNow does neither.
        emulator.AskNow(c.data, &answered);
        ASSERT_TRUE(answered) << c.what;
        // The real-time answer can overtake queued data, so the paper is read once the queue is
        // empty.
        ASSERT_TRUE(emulator.WaitStatus("bytes_queued", "0")) << c.what;
        EXPECT_EQ(emulator.Paper(), c.paper) << c.what;
        EXPECT_EQ(emulator.StatusField("pages"), std::to_string(c.pages)) << c.what;
    }
}

TEST(EmulatorPages, MarksAreSwitchedByControlAndNumberedFromTheLastPaperReset) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    EXPECT_EQ(emulator.StatusField("page_marks"), "false");
    EXPECT_EQ(emulator.Ask("quiet\n"), "");
    EXPECT_EQ(emulator.Paper(), std::vector<std::string>{"text quiet"});
    EXPECT_EQ(emulator.StatusField("pages"), "1");  // counted without a mark
    ASSERT_EQ(emulator.Control("page-marks on"), "ok");
    EXPECT_EQ(emulator.Ask("marked\n"), "");
    // Resetting the paper restarts the numbers in the marks, while the pages counter in status
    // runs on: quiet, marked and again make 3.
    ASSERT_EQ(emulator.Control("reset-paper"), "ok");
    bool echoed = false;
    emulator.Ask("again\n", &echoed);
    ASSERT_TRUE(echoed);
    const auto paper = emulator.Paper();
    ASSERT_EQ(paper.size(), 2u);
    EXPECT_EQ(paper[0], "text again");
    // The id comes from Ask's running number, so the check covers just the part before it.
    EXPECT_EQ(paper[1].rfind("page 1 pid ", 0), 0u) << paper[1];
    EXPECT_EQ(emulator.StatusField("pages"), "3");
    EXPECT_EQ(emulator.Control("page-marks maybe").rfind("error", 0), 0u);
}

TEST(EmulatorSheet, SheetSelectionWaitsForTheSheetWithEverythingBehindIt) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    const Bytes id = "SLIP";
    // The 1D 49 01 behind the sheet text is a probe: it is answered in order, so its reply stays
    // away as long as the selection waits.
    ASSERT_TRUE(emulator.Send("roll\n" + Hex("1B 63 30 04") + "on the sheet\n" + Hex("1D 49 01") +
                              EmulatorProcess::ProcessIdRequest(id)));
    ASSERT_TRUE(emulator.WaitStatus("sheet", "\"waiting\""));
    // Real-time requests still come through; the identifier query behind the selection waits.
    EXPECT_EQ(ToHex(emulator.AskNow(Hex("10 04 01"))), "12");
    EXPECT_EQ(emulator.Paper(), (std::vector<std::string>{"text roll", "sheet wait"}));
    EXPECT_EQ(emulator.StatusField("state"), "\"online\"");
    ASSERT_EQ(emulator.Control("sheet insert"), "ok");
    bool found = false;
    // The held query now answers 28, ahead of the echo of the request sent behind it.
    EXPECT_EQ(ToHex(emulator.ReadUntil(EmulatorProcess::ProcessIdEcho(id), found)), "28");
    EXPECT_TRUE(found);
    EXPECT_EQ(emulator.StatusField("sheet"), "\"inserted\"");
    // With the sheet in, selecting it again does not wait; selecting the roll ejects it.
    EXPECT_EQ(emulator.Ask(Hex("1B 63 30 08") + "more\n" + Hex("1B 63 30 01") + Hex("1B 63 30 02")), "");
    EXPECT_EQ(emulator.Paper(),
              (std::vector<std::string>{"text roll", "sheet wait", "sheet inserted", "text on the sheet",
                                        "text more", "sheet ejected"}));
    EXPECT_EQ(emulator.StatusField("sheet"), "\"none\"");
    EXPECT_EQ(emulator.Control("sheet pull").rfind("error", 0), 0u);
}

TEST(EmulatorSheet, InsertedByItselfAfterTheConfiguredTime) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III", "--sheet-insert-ms", "50"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    bool echoed = false;
    // No control line inserts the sheet; the echo can come because it goes in by itself within the
    // time Ask waits.
    emulator.Ask(Hex("1B 63 30 0C") + "slip\n", &echoed);
    EXPECT_TRUE(echoed);
    EXPECT_EQ(emulator.Paper(), (std::vector<std::string>{"sheet wait", "sheet inserted", "text slip"}));
}

}  // namespace
