// The emulator's replies to every request, byte for byte. The expected bytes are written from the
// device's reply shapes: four-byte status blocks, one-byte real-time status and one-byte replies,
// and information replies made of a header, text and a terminating zero.
#include <gtest/gtest.h>

#include "emulator_process.h"
#include "reply_shapes.h"

namespace {

// One request and its exact answer. One request may draw several replies: the default offline
// request yields 12 and then 10 00 00 00, so its events list holds two numbers, in the order the
// replies arrive.
struct ReplyCase {
    const char* what;
    const char* request;           // hex
    Bytes expected;                // empty: the model does not know the request and stays silent
    std::vector<uint32_t> events;  // how the host recognises the reply, reply by reply
};

// Builds an information reply: header bytes from hex, then the text as it stands, then one zero
// byte. The zero is added as a counted Bytes(1, '\0') because appending the literal "\0" would add
// nothing. Text("3D 24", "40") gives 3D 24 34 30 00.
Bytes Text(const char* header, const std::string& text) {
    return Hex(header) + text + Bytes(1, '\0');
}

// Runs the cases in order on one emulator and one connection, so a setting changed by one request
// is still there for the next, and a late or unasked reply shows up in a later case's answer. A
// failed ASSERT leaves only this function; a test that calls it for several models goes on with
// the next model.
void ExpectReplies(const char* model, const std::vector<ReplyCase>& cases) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", model}));
    ASSERT_TRUE(emulator.ConnectDevice());
    for (const auto& c : cases) {
        bool echoed = false;
        // Ask puts an identifier request behind the case's own, so silence is proved by the echo
        // arriving with nothing before it, not by waiting for a timeout.
        const Bytes answer = emulator.Ask(Hex(c.request), &echoed);
        // Fatal because without the echo the end of this answer is unknown, and leftover bytes
        // would be taken for the answer to the next case.
        ASSERT_TRUE(echoed) << model << ": " << c.what << " swallowed the request behind it";
        EXPECT_EQ(ToHex(answer), ToHex(c.expected)) << model << ": " << c.what;
        EXPECT_EQ(ReplyEvents(answer), c.events) << model << ": " << c.what;
    }
    // Quit gives -1 on timeout, so 0 also shows that the emulator ended in time.
    EXPECT_EQ(emulator.Quit(), 0);
}

TEST(EmulatorReplies, FullFeaturedModelAnswersEveryRequestInItsShape) {
    // A std::string, so that "3" + name below joins text. The model name query then expects 37 4D
    // 33, the nine characters of the name and 00, while the GS I 67 reply carries the name without
    // the leading 3.
    const std::string name = "QK-T40III";
    ExpectReplies(
        "QK-T40III",
        {
            // Real-time status: bits 1 and 4 set, nothing else while all is well.
            {"DLE EOT 1", "10 04 01", Hex("12"), {0x50007}},
            {"DLE EOT 2", "10 04 02", Hex("12"), {0x50007}},
            {"DLE EOT 3", "10 04 03", Hex("12"), {0x50007}},
            {"DLE EOT 4", "10 04 04", Hex("12"), {0x50007}},
            {"DLE EOT 7 1", "10 04 07 01", Hex("12"), {0x50007}},
            {"DLE EOT 8 3", "10 04 08 03", Hex("12"), {0x50007}},
            // Status block: bit 4 of the first byte set, every status bit clear.
            {"offline status DLE DC4 7 1", "10 14 07 01", Hex("10 00 00 00"), {0x50001}},
            {"default offline request", "10 04 01 10 14 07 01", Hex("12 10 00 00 00"), {0x50007, 0x50001}},
            {"buffer clear", "10 14 08 01 03 14 01 06 02 08", Hex("37 25 00"), {0x50023}},
            {"model identifier query", "10 14 12 00 00", Hex("37 4C 31 28 00"), {0x50017}},
            {"model name query", "10 14 12 00 03", Text("37 4D", "3" + name), {0x50018}},
            {"active response",
             "1B 3D 01 10 14 06 04 00 01 03 14 01 06 02 08",
             Hex("37 5C 30 00"),
             {0x50019}},
            {"batch status back", "10 14 14 00 00 01 08", Hex("10 00 00 00"), {0x50001}},
            {"select the printer", "1B 3D 01", "", {}},
            {"GS I 1 model identifier", "1D 49 01", Hex("28"), {0x50011}},
            {"GS I 36 extended identifier", "1D 49 24", Text("3D 24", "40"), {0x50012}},
            {"GS I 67 printer name", "1D 49 43", Text("5F", name), {0x50013}},
            {"GS I 33 type information", "1D 49 21", Text("3D 21", "020"), {0x50012}},
            {"GS I 69 fonts", "1D 49 45", Text("5F", "ANK"), {0x50013}},
            {"GS I 96 compression", "1D 49 60", Text("3D 60", "1"), {0x50012}},
            {"GS I 110 resolution", "1D 49 6E", Text("3D 6E", "203"), {0x50012}},
            {"memory switch 1", "1D 28 45 02 00 04 01", Text("37 21", "00000000"), {0x50066}},
            {"memory switch 8", "1D 28 45 02 00 04 08", Text("37 21", "00000000"), {0x50066}},
            {"GS r 1 paper sensor", "1D 72 01", Hex("00"), {0x50011}},
            {"status back GS a", "1D 61 FF", Hex("10 00 00 00"), {0x50001}},
            {"extended status back FS ( e", "1C 28 65 02 00 33 FF", Text("39", "\x40\x40"), {0x50003}},
            {"offline response GS ( H", "1D 28 48 03 00 31 30 32", Text("37 23", "\x40\x40"), {0x50022}},
            {"print and feed GS ( L", "1D 28 4C 02 00 30 02", "", {}},
            {"end action GS ( X", "1D 28 58 03 00 70 30 30", "", {}},
            {"bit customisation GS ( B", "1D 28 42 05 00 61 01 02 03 04", "", {}},
            // Not known to this model: no answer at all.
            {"ink status", "10 14 07 03", "", {}},
            {"battery status", "10 14 07 05", "", {}},
            {"GS I 112", "1D 49 70", "", {}},
            {"GS I 113", "1D 49 71", "", {}},
            {"customised value 11", "1D 28 45 02 00 06 0B", "", {}},
            {"memory switch 9", "1D 28 45 02 00 04 09", "", {}},
        });
}

// The same request can be answered by one model and ignored by another: 10 14 07 01 brings a
// status block from QK-T40III but nothing from QK-T40II, and 10 14 07 03 is the reverse. The
// silent cases matter as much as the answered ones.
TEST(EmulatorReplies, ModelsAnswerOnlyTheQueriesTheyKnow) {
    ExpectReplies("QK-T40II",
                  {
                      {"DLE EOT 5 switched off for the model", "10 04 05", "", {}},
                      {"DLE EOT 7 1", "10 04 07 01", Hex("12"), {0x50007}},
                      {"DLE EOT 7 2 switched off", "10 04 07 02", "", {}},
                      {"offline request DLE DC4 7 1 not used by the model", "10 14 07 01", "", {}},
                      {"ink status", "10 14 07 03", Text("35", "\x40\x40"), {0x50002}},
                      {"ink status back GS j", "1D 6A FF", Text("35", "\x40\x40"), {0x50002}},
                      {"type information not reported", "1D 49 21", "", {}},
                  });
    // The identifier 300 does not fit in one byte, so GS I 1 answers 01 and the number itself
    // comes as text from GS I 36. For QK-T40III both carry 40, as the byte 28 and as the text
    // "40".
    ExpectReplies("QK-W300",
                  {
                      {"DLE EOT 1 switched off", "10 04 01", "", {}},
                      {"DLE EOT 8 1", "10 04 08 01", Hex("12"), {0x50007}},
                      {"GS I 1 gives the extended form", "1D 49 01", Hex("01"), {0x50011}},
                      {"GS I 36 the full identifier", "1D 49 24", Text("3D 24", "300"), {0x50012}},
                      {"model identifier query", "10 14 12 00 00", Hex("37 4C 31 01 00"), {0x50017}},
                      {"battery status", "10 14 07 05", Text("37 4E", "13"), {0x50006}},
                  });
    // The customised value texts are split after \x1F because a hex escape takes in every hex
    // digit that follows; written as one literal, the 0 would become part of the escape. The
    // expected bytes for value 11 are 37 27 31 31 1F 30 00.
    ExpectReplies("QK-J210",
                  {
                      {"DLE EOT 7 1 not in the model file", "10 04 07 01", Hex("12"), {0x50007}},
                      {"GS I 112", "1D 49 70", Text("5F", "EMULATED"), {0x50013}},
                      {"GS I 113 power-on notice on", "1D 49 71", Text("5F", "1"), {0x50013}},
                      {"customised value 11",
                       "1D 28 45 02 00 06 0B",
                       Text("37 27",
                            "11\x1F"
                            "0"),
                       {0x50067}},
                      {"customised value 12",
                       "1D 28 45 02 00 06 0C",
                       Text("37 27",
                            "12\x1F"
                            "0"),
                       {0x50067}},
                      {"customised value 13 unknown", "1D 28 45 02 00 06 0D", "", {}},
                      {"presenter status back FS ( z", "1C 28 7A 03 00 04 31 01", Hex("37 45 00"), {0x50008}},
                      {"GS r 1", "1D 72 01", Hex("00"), {0x50011}},
                  });
}

TEST(EmulatorReplies, ProcessIdentifierIsEchoedOnlyAfterTheDataBeforeItIsPrinted) {
    EmulatorProcess emulator;
    // The speed option keeps the printer at work on the long line while the real-time request
    // arrives; the order of replies checked below depends on that.
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III", "--speed", "4000"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    const std::string text(800, 'x');
    const Bytes id = "!!!!";
    // The real-time request travels behind the data and the identifier request, yet is answered
    // first: the printer is still busy with the 800 bytes in front of the identifier.
    ASSERT_TRUE(emulator.Send(text + "\n" + EmulatorProcess::ProcessIdRequest(id) + Hex("10 04 01")));
    // Takes exactly one byte, so that whatever follows the status is left for ReadUntil to
    // examine.
    EXPECT_EQ(ToHex(emulator.Read(1)), "12");
    bool found = false;
    // An empty result alone proves little, since nothing may have come before the timeout; found
    // tells the two apart.
    EXPECT_EQ(ToHex(emulator.ReadUntil(EmulatorProcess::ProcessIdEcho(id), found)), "");
    ASSERT_TRUE(found);
    // No wait is needed here: the echo comes only once the data in front of it is printed, so the
    // line must already be in the log.
    const auto paper = emulator.Paper();
    ASSERT_EQ(paper.size(), 1u);
    EXPECT_EQ(paper[0], "text " + text);
    // The bound is 800 + 1 + 11 = 812: the text, its newline and the identifier request, which
    // counts although it puts nothing on paper. It is a minimum, so it holds whether or not the
    // three real-time bytes are counted.
    EXPECT_GE(std::stoul(emulator.StatusField("bytes_printed")), text.size() + 1 + 11);
}

TEST(EmulatorReplies, ProcessIdentifierWaitsWhilePrintingIsStopped) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    // The ok is awaited before any data is sent; otherwise the receipt could be printed before the
    // paper runs out.
    ASSERT_EQ(emulator.Control("paper end"), "ok");
    const Bytes id = "#$%&";
    // The real-time request goes last so that its answer marks the point where everything before
    // it has been received. The queue can then be checked without a sleep.
    ASSERT_TRUE(emulator.Send("receipt\n" + EmulatorProcess::ProcessIdRequest(id) + Hex("10 04 04")));
    // Paper end: near-end and end sensor bits with the fixed bits 1 and 4.
    EXPECT_EQ(ToHex(emulator.Read(1)), "7E");
    // StatusField returns raw JSON text, so the quotes belong to the expected value.
    EXPECT_EQ(emulator.StatusField("state"), "\"offline\"");
    // 8 bytes of "receipt\n" plus 11 of the identifier request; the real-time request is answered
    // without joining the queue.
    EXPECT_EQ(emulator.StatusField("bytes_queued"), "19");
    EXPECT_TRUE(emulator.Paper().empty());
    ASSERT_EQ(emulator.Control("paper ok"), "ok");
    bool found = false;
    EXPECT_EQ(ToHex(emulator.ReadUntil(EmulatorProcess::ProcessIdEcho(id), found)), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(emulator.Paper(), std::vector<std::string>{"text receipt"});
}

}  // namespace

namespace {

TEST(EmulatorReplies, BufferClearDropsWhatWaitsToBePrinted) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    ASSERT_TRUE(emulator.ConnectDevice());
    // Opening the cover holds printing back, so the data sent next is still waiting when the clear
    // request arrives.
    ASSERT_EQ(emulator.Control("cover open"), "ok");
    // An identifier must be four bytes long; this one differs from the one Ask makes, so a stray
    // echo of it could be recognised.
    const Bytes lost = "lost";
    ASSERT_TRUE(emulator.Send("never printed\n" + EmulatorProcess::ProcessIdRequest(lost)));
    // The clear response comes at once; the data and the identifier request in front of it are gone.
    EXPECT_EQ(ToHex(emulator.AskNow(Hex("10 14 08 01 03 14 01 06 02 08"))), "37 25 00");
    // Before the clear, 14 bytes of text and 11 of the identifier request were waiting.
    EXPECT_EQ(emulator.StatusField("bytes_queued"), "0");
    ASSERT_EQ(emulator.Control("cover close"), "ok");
    ASSERT_TRUE(emulator.Send("kept\n"));
    // The empty request sends just a fresh identifier request. Its echo follows the printing of
    // "kept", which makes the paper log ready to read, and a surviving echo of "lost" would come
    // before it and be returned here.
    EXPECT_EQ(ToHex(emulator.Ask("")), "");  // no echo of the dropped identifier
    EXPECT_EQ(emulator.Paper(), std::vector<std::string>{"text kept"});
}

}  // namespace
