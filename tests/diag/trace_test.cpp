/*
 * Follows a trace line from its format string to the sink's file. The TraceFormat tests work on
 * local buffers through Format and FormatTrace and need no sink. The tests on TraceSinkTest bind
 * the process-wide wrapper to a sink, emit lines through WriteTrace or WaitForEventPair, and count
 * the lines of a file deleted before each test, so one stray line from elsewhere fails them. The
 * TraceBinding tests use a wrapper of their own, with sinks that count their calls or a path that
 * does not exist.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "diag/log_library_wrapper.h"
#include "diag/trace.h"
#include "diag/trace_format.h"
#include "diag/trace_sink_fixture.h"
#include "platform/clock.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/wide.h"
#include "support/timing.h"

namespace qvx {
namespace {

// The result ends at the first zero unit, so it relies on FormatTraceV terminating the buffer even
// when the text is cut. The compiler does not check the variable arguments: each must have the
// width its conversion reads.
std::u16string Format(const QvxChar* format, ...) {
    QvxChar buffer[kTraceLineCapacity];
    va_list args;
    va_start(args, format);
    FormatTraceV(buffer, kTraceLineCapacity, format, args);
    va_end(args);
    return buffer;
}

// The l modifier reads 32 bits here, as on Windows: %08lx is given 0x1fu and %lu 4000000000u.
// 64-bit values need ll or I64. An unknown conversion (%q) and a lone % at the end are copied as
// they stand.
TEST(TraceFormat, Conversions) {
    int dummy = 0;
    std::string pointer = std::to_string(reinterpret_cast<uintptr_t>(&dummy));
    struct Case {
        std::u16string got;
        std::u16string want;
    } cases[] = {
        {Format(u"->,%X,,Qvx_Close,%d", 0x2Au, 42), u"->,2A,,Qvx_Close,42"},
        {Format(u"<-,,%08x,Qvx_Open,%s,NULL,%d", 0x80000003u, u"pipe://QK/KVRPRT001", -1),
         u"<-,,80000003,Qvx_Open,pipe://QK/KVRPRT001,NULL,-1"},
        {Format(u"%x|%X|%08lx|%lu|%u", 0xabcdu, 0xabcdu, 0x1fu, 4000000000u, 7u),
         u"abcd|ABCD|0000001f|4000000000|7"},
        {Format(u"[%-22s]", u"Quorvex.so"), u"[Quorvex.so            ]"},
        {Format(u"[%5d][%-5d][%05d]", -42, 42, 42), u"[  -42][42   ][00042]"},
        {Format(u"%d %d", int32_t(-2147483647 - 1), 0), u"-2147483648 0"},
        {Format(u"%s,%s", static_cast<const QvxChar*>(nullptr), u""), u"(null),"},
        {Format(u"%llx %I64X", 0x123456789abcull, 0xFFull), u"123456789abc FF"},
        {Format(u"100%% %c %q", int(u'Z')), u"100% Z %q"},
        {Format(u"tail %"), u"tail %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WideToUtf8(c.got), WideToUtf8(c.want));
    // The address differs from run to run, so the text is read back as base 16 and compared as a
    // number. The size check requires leading zeros up to 16 digits.
    std::u16string p = Format(u"%p", static_cast<void*>(&dummy));
    EXPECT_EQ(p.size(), 16u);
    EXPECT_EQ(std::stoull(WideToUtf8(p), nullptr, 16), reinterpret_cast<uintptr_t>(&dummy));
}

// "--,,," takes 5 of the 2047 characters, so 2042 of the 3000 x's remain and ",end" is lost.
TEST(TraceFormat, CutsAt2047AndStopsAtCapacity) {
    std::u16string longText(3000, u'x');
    std::u16string line = Format(u"--,,,%s,end", longText.c_str());
    EXPECT_EQ(line.size(), 2047u);
    QvxChar small[8];
    small[7] = 0x7777;
    // A capacity of 7 leaves room for 6 characters and the terminator, and the result counts the
    // characters alone. The array has an eighth unit, holding a marker, to show an overrun.
    EXPECT_EQ(FormatTrace(small, 7, u"%s", u"abcdefghij"), 6u);
    EXPECT_EQ(std::u16string(small), u"abcdef");
    EXPECT_EQ(small[7], 0x7777);  // nothing written past the capacity
}

// Categories 0 to 7 and 999 have rows of their own. 1000 and 0xFFFFFFFF lie outside them and get
// XRN, the tag of category 7, so the lookup must not index by an unchecked category.
TEST(TraceTags, TableAndFallback) {
    struct Row {
        uint32_t category;
        const char16_t* tag;
    } rows[] = {{0, u"!!!"}, {1, u"API"}, {2, u"PRT"},   {3, u"CLI"},    {4, u"SRV"},         {5, u"SPL"},
                {6, u"HXQ"}, {7, u"XRN"}, {999, u"---"}, {1000, u"XRN"}, {0xFFFFFFFF, u"XRN"}};
    for (const Row& r : rows)
        EXPECT_EQ(std::u16string(CLogLibraryWrapper::TagFor(r.category)), r.tag) << r.category;
}

TEST_F(TraceSinkTest, LineReachesSinkWithTagPidAndTid) {
    WriteTrace(kTraceCategoryLibrary, u"->,%X,,Qvx_Close,%d", 5u, 5);
    WriteTrace(7, u"--,,,x");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The leading space makes the process id match as a whole field. What the sink puts before it
    // is not checked.
    std::string expected = " " + std::to_string(GetCurrentProcessId()) + " " +
                           std::to_string(GetCurrentThreadId()) + " HXQ ->,5,,Qvx_Close,5";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" XRN --,,,x"), std::string::npos) << lines[1];
}

TEST_F(TraceSinkTest, LongLineIsCutAndStillWritten) {
    std::u16string longText(5000, u'y');
    WriteTrace(kTraceCategoryLibrary, u"%s", longText.c_str());
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // " HXQ " is 5 characters long, so this is the length of the message alone. With the tag at
    // column 40, a line of 2092 characters gives 2092 - 40 - 5 = 2047, the formatter's limit.
    EXPECT_EQ(lines[0].size() - lines[0].find(" HXQ ") - 5, 2047u);
}

// Thread body: arg points to an int that must outlive the thread. The id and the counter make each
// line unique, and the fixed payload at the end shows a line that was cut or mixed with another.
uint32_t TraceMany(void* arg) {
    int id = *static_cast<int*>(arg);
    for (int i = 0; i < 200; ++i)
        WriteTrace(kTraceCategoryLibrary, u"--,,,worker,%d,%d,%s", id, i, u"payload-payload-payload");
    return 0;
}

TEST_F(TraceSinkTest, ConcurrentLinesStayWhole) {
    int ids[8];
    Handle threads[8];
    for (int t = 0; t < 8; ++t) {
        ids[t] = t;
        // Each thread gets its own array element. The address of t would be shared by all of them
        // and change while they start.
        threads[t] = BeginThread(TraceMany, &ids[t]);
    }
    ASSERT_EQ(WaitForMultipleObjects(8, threads, true, 60000), kWaitObject0);
    for (Handle h : threads)
        CloseHandle(h);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1600u);
    std::set<std::string> seen;
    for (const std::string& l : lines) {
        size_t at = l.find("--,,,worker,");
        ASSERT_NE(at, std::string::npos) << l;
        // The comma and the payload make 24 characters, so nothing may follow them on the line.
        EXPECT_EQ(l.substr(l.size() - 24), ",payload-payload-payload") << l;
        seen.insert(l.substr(at));
    }
    // 8 threads x 200 lines = 1600. The count above would also be right with one line lost and
    // another written twice; the set would not.
    EXPECT_EQ(seen.size(), 1600u);
}

// The test sinks by their package names (libNAME.so on POSIX, NAME.dll on Windows).
std::u16string TestSink(const char* name) {
    return Utf8ToWide(std::string(QVX_TEST_SINK_DIR) + "/" + name + ".dll");
}

TEST(TraceBinding, SinkWithoutLogDataIsReleasedAndNeverCalled) {
    CLogLibraryWrapper wrapper;
    const std::u16string path = TestSink("test_sink_without_logdata");
    EXPECT_FALSE(wrapper.Load(path.c_str()));
    EXPECT_FALSE(wrapper.IsOn());
    wrapper.Emit(kTraceCategoryLibrary, u"dropped");
    // Released at bind time: this load starts it afresh, with a zero count (a sink still loaded
    // would be the same module, with the calls it got).
    Module fresh = LoadLibrary(path.c_str());
    ASSERT_NE(fresh, nullptr);
    auto calls = reinterpret_cast<int (*)()>(GetProcAddress(fresh, "SinkCalls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 0);
    FreeLibrary(fresh);
}

// Load succeeds although this sink refuses Initialize. The count of 2 after two Emit calls shows
// that Load did not call Initialize and that a refusal is not remembered: the second line asks
// again.
TEST(TraceBinding, RefusingInitializeDropsTheLine) {
    CLogLibraryWrapper wrapper;
    const std::u16string path = TestSink("test_sink_refusing");
    ASSERT_TRUE(wrapper.Load(path.c_str()));
    // The wrapper holds the sink: this load is the same module, with the calls it got (a fresh
    // one would count none).
    Module sink = LoadLibrary(path.c_str());
    ASSERT_NE(sink, nullptr);
    auto calls = reinterpret_cast<int (*)()>(GetProcAddress(sink, "SinkCalls"));
    ASSERT_NE(calls, nullptr);
    wrapper.Emit(kTraceCategoryLibrary, u"one");
    wrapper.Emit(kTraceCategoryLibrary, u"two");
    EXPECT_EQ(calls(), 2);  // only the two Initialize calls: no Log, no Terminate
    FreeLibrary(sink);
}

TEST(TraceBinding, MissingSinkMeansTracingOff) {
    CLogLibraryWrapper wrapper;
    EXPECT_FALSE(wrapper.Load(u"/nonexistent/TraceSinkLibrary.dll"));
    EXPECT_FALSE(wrapper.IsOn());
    wrapper.Emit(kTraceCategoryLibrary, u"nothing happens");
}

TEST(WaitForEventPair, ReturnsIndexOfSignalledEvent) {
    // The flag is the initial state, so pair[1] starts signalled and the first wait returns 1
    // without a SetEvent.
    Handle pair[2] = {CreateEvent(false), CreateEvent(true)};
    EXPECT_EQ(WaitForEventPair(u"Worker", 2, pair), 1u);
    SetEvent(pair[0]);
    EXPECT_EQ(WaitForEventPair(u"Worker", 2, pair), 0u);
    CloseHandle(pair[0]);
    CloseHandle(pair[1]);
}

TEST_F(TraceSinkTest, WaitOnClosedHandleFailsAtOnceWithOneLine) {
    Handle pair[2] = {CreateEvent(false), CreateEvent(false)};
    CloseHandle(pair[1]);
    // On a slow clock a sleep of 100 ms would last ten real seconds.
    qvxtest::ScopedTimeScale slow(0.01);
    qvxtest::RealStopwatch watch;
    EXPECT_EQ(WaitForEventPair(u"Worker", 2, pair), kWaitFailed);
    EXPECT_LT(watch.ElapsedMs(), qvxtest::kLoadAllowanceRealMs);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // ffffffff is the result of the failed wait and 00000006 the error code for an invalid handle.
    // That error ends the loop after one wait, unlike the error in the next test.
    EXPECT_NE(lines[0].find("--,,,Worker,Wait[ffffffff - 00000006]"), std::string::npos) << lines[0];
    CloseHandle(pair[0]);
}

TEST_F(TraceSinkTest, WaitThatKeepsFailingGivesUpAfterTenWaits) {
    // The same event twice is refused by the wait with an error other than an invalid handle.
    Handle e = CreateEvent(false);
    Handle pair[2] = {e, e};
    qvxtest::ScopedTimeScale scale(1);
    qvxtest::RealStopwatch watch;
    EXPECT_EQ(WaitForEventPair(u"Worker", 2, pair), kWaitFailed);
    const int64_t ms = watch.ElapsedMs();
    // Ten waits have nine gaps between them; at 100 ms each that is 900 ms, and the bound leaves
    // 50 ms for timer inaccuracy. The time scale of 1 makes sleeps comparable with the real
    // stopwatch.
    EXPECT_GE(ms, 850);
    EXPECT_LT(ms, 3000);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 10u);
    for (const std::string& l : lines)
        EXPECT_NE(l.find("--,,,Worker,Wait[ffffffff - 00000057]"), std::string::npos) << l;
    CloseHandle(e);
}

TEST(CurrentTime, MillisecondsSince1601AndMonotonicEnough) {
    uint64_t a = GetCurrentTimeMs();
    Sleep(5);
    uint64_t b = GetCurrentTimeMs();
    // The bound is 153040 days of 86400000 ms, about 419 years after 1601. A clock counting from
    // 1970 would stay far below it.
    EXPECT_GT(a, 13222656000000ull);
    EXPECT_GE(b, a);
}

}  // namespace
}  // namespace qvx
