/*
 * Checks how a worker thread is stopped: it either ends on its stop event and is joined, or keeps
 * waiting and is given up after a timeout with a trace line. Test and worker share a Stoppable on
 * the test's stack, which ties the order of the cleanup to the worker's end. A further test lets
 * an exception escape from a thread and looks for the resulting exit code and trace line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "diag/thread_stop.h"
#include "diag/trace_sink_fixture.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace qvx {
namespace {

struct Stoppable {
    Handle stop = kNullHandle;
    Handle release = kNullHandle;  // the only thing an unwilling thread listens to
    bool listens = true;
    std::atomic<bool> returned{false};
};

uint32_t RunUntilStopped(void* argument) {
    auto* s = static_cast<Stoppable*>(argument);
    WaitForSingleObject(s->listens ? s->stop : s->release, kInfinite);
    s->returned.store(true);
    return 5;
}

// Polls up to 500 times at 10 ms, about 5 seconds, since a released thread needs a moment to
// finish; the final read decides.
bool NoAbandonedThreadLeft() {
    for (int i = 0; i < 500 && AbandonedThreadCount() != 0; ++i)
        Sleep(10);
    return AbandonedThreadCount() == 0;
}

struct StopCase {
    const char* name;
    bool listens;
    ThreadEnd end;
    bool traced;
};

class JoinOrAbandonTest : public TraceSinkTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(JoinOrAbandonTest, StopsJoinsOrAbandonsWithTheTraceLine) {
    const StopCase& c = GetParam();
    Stoppable s;
    s.stop = CreateEvent(false);
    s.release = CreateEvent(false);
    s.listens = c.listens;
    Handle thread = BeginThread(RunUntilStopped, &s);
    ASSERT_NE(thread, kNullHandle);

    // Nothing in the test itself signals s.stop, so a joined result means JoinOrAbandon did. A
    // worker waiting on release outlasts the 200 ms and is abandoned.
    EXPECT_EQ(JoinOrAbandon(&thread, s.stop, 200, u"--,,,Test::Stop,TerminateThread Worker"), c.end);
    EXPECT_EQ(thread, kNullHandle);
    EXPECT_EQ(s.returned.load(), c.end == ThreadEnd::kJoined);
    EXPECT_EQ(AbandonedThreadCount(), c.end == ThreadEnd::kAbandoned ? 1u : 0u);
    bool traced = false;
    for (const std::string& line : Lines())
        traced = traced || line.find("HXQ --,,,Test::Stop,TerminateThread Worker") != std::string::npos;
    EXPECT_EQ(traced, c.traced);

    SetEvent(s.release);  // the abandoned one may return now
    // An abandoned worker still writes to s, so the count must be back at 0 before the handles are
    // closed and s goes out of scope.
    EXPECT_TRUE(NoAbandonedThreadLeft());
    EXPECT_TRUE(s.returned.load());
    CloseHandle(s.stop);
    CloseHandle(s.release);
}

INSTANTIATE_TEST_SUITE_P(Threads, JoinOrAbandonTest,
                         ::testing::Values(StopCase{"EndsOnItsStopEvent", true, ThreadEnd::kJoined, false},
                                           StopCase{"IgnoresItsStopEvent", false, ThreadEnd::kAbandoned,
                                                    true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinOrAbandon, NoThreadIsNothingToDo) {
    Handle none = kNullHandle;
    EXPECT_EQ(JoinOrAbandon(&none, kNullHandle, 0, u"--,,,x,TerminateThread"), ThreadEnd::kNone);
    EXPECT_EQ(JoinOrAbandon(nullptr, kNullHandle, 0, u"--,,,x,TerminateThread"), ThreadEnd::kNone);
}

uint32_t ThrowOutOfMemory(void*) {
    throw std::bad_alloc();
}

TEST_F(TraceSinkTest, ThreadEndedByAnExceptionLeavesATraceLine) {
    TraceThreadExceptions();
    Handle thread = BeginThread(ThrowOutOfMemory, nullptr);
    ASSERT_NE(thread, kNullHandle);
    // The exit code is final only once the thread has ended, so the wait comes before the query.
    ASSERT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, kExitCodeOutOfMemory);
    CloseHandle(thread);
    // Clears the hook so that it does not stay in place for later tests.
    SetThreadExceptionHook(nullptr);
    bool traced = false;
    for (const std::string& line : Lines())
        traced = traced || line.find("HXQ --,,,ThreadEntry,Exception[00000008]") != std::string::npos;
    EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace qvx
