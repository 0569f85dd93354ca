// Replies that are wrong while the send engine waits for one: garbage and replies of the wrong
// length during the pre-print check and during a page wait, and a device that answers its status
// but never the process identifier. Nothing is confirmed by them, nothing hangs, and no page is
// lost or printed twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/print_job_fixture.h"

namespace {

// What a muted device lets through while a wait runs: "inject" bytes still go out.
const char* const kGarbage[] = {
    "FF FE FD FC",                    // bytes that start no reply
    "37 22 20 20 00",                 // a process identifier answer two bytes short
    "37 22 20 20 20 4A 20 20 20 00",  // one with too many bytes
    "37 22 41 42 43 44 00",           // one for another identifier
    "3D 21 41 42",                    // an information reply whose end never comes
    "35 40",                          // the start of an ink status, cut
    "00 00 00",                       // zero bytes
};

class BadRepliesTest : public PrintJobFixture {
  protected:
    uint64_t Asked(const std::string& kind) { return emulator_.Asked()[kind]; }
    bool WaitAsked(const std::string& kind, uint64_t atLeast, int timeoutMs = 10000) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (Asked(kind) >= atLeast)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Inject(const char* hex) {
        EXPECT_EQ(emulator_.Control(std::string("inject ") + hex).rfind("ok", 0), 0u);
    }
};

TEST_F(BadRepliesTest, GarbageWhileThePrePrintCheckWaitsConfirmsNothing) {
    StartEmulator({"--page-marks"});
    const uint64_t handle = OpenLocked();
    EXPECT_EQ(emulator_.Control("mute on").rfind("ok", 0), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 81), 0u);
    ASSERT_EQ(Send(handle, Page("ONE") + Page("TWO")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 81), 0u);
    // The printer check goes out and waits for the printer's identifier.
    ASSERT_TRUE(WaitAsked("identifier", 1));
    // Not the zero bytes: the identifier reply is one byte without a header, and a byte with bit
    // 4 clear is what the printer check waits for.
    for (const char* garbage : kGarbage)
        if (std::string(garbage).rfind("00", 0) != 0)
            Inject(garbage);
    // No answer came: the check recovers and asks again; the job has sent nothing of its data.
    ASSERT_TRUE(WaitAsked("identifier", 2));
    std::shared_ptr<SendJob> job = Engine(handle).FindJob(81);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->sentBytes.load(), 0u);
    // Event 1 goes out on a delivery thread of its own when the job's end is asked for; nothing
    // orders it before the check's second question, so it is waited for.
    EXPECT_TRUE(events_.WaitFor(81, QVX_JOB_EVENT_ACCEPTED, 30000));
    EXPECT_EQ(events_.Codes(81), std::vector<uint32_t>{QVX_JOB_EVENT_ACCEPTED});
    EXPECT_EQ(emulator_.Control("mute off").rfind("ok", 0), 0u);
    ASSERT_TRUE(events_.WaitFor(81, QVX_JOB_EVENT_PRINTED, 30000));
    EXPECT_EQ(TextLines(), (std::vector<std::string>{"text ONE", "page 1 pid 20202071", "text TWO",
                                                     "page 2 pid 20202071"}));
}

TEST_F(BadRepliesTest, GarbageWhileAPageWaitRunsConfirmsNothing) {
    StartEmulator({"--page-marks"});
    const uint64_t handle = OpenLocked();
    ASSERT_EQ(emulator_.Control("at page 1 end mute on").rfind("ok", 0), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 82), 0u);
    ASSERT_EQ(Send(handle, Page("FIRST") + Page("SECOND")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 82), 0u);
    ASSERT_TRUE(emulator_.WaitStatus("triggers_fired", "1", 10000));
    for (const char* garbage : kGarbage)
        Inject(garbage);
    // Page 1 printed, but its answer was lost: the job still waits at page 1 and asks again.
    ASSERT_TRUE(WaitAsked("process_identifier", 2));
    EXPECT_TRUE(events_.WaitFor(82, QVX_JOB_EVENT_ACCEPTED, 30000));
    EXPECT_EQ(events_.Codes(82), std::vector<uint32_t>{QVX_JOB_EVENT_ACCEPTED});
    std::shared_ptr<SendJob> job = Engine(handle).FindJob(82);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->sentBytes.load(), 7u);  // page 1 and its page end, nothing of page 2
    EXPECT_EQ(emulator_.Control("mute off").rfind("ok", 0), 0u);
    ASSERT_TRUE(events_.WaitFor(82, QVX_JOB_EVENT_PRINTED, 30000));
    std::vector<uint32_t> pages;
    for (const JobEvent& e : events_.Of(82))
        if (e.code == QVX_JOB_EVENT_PAGE_PRINTED)
            pages.push_back(e.value3);
    EXPECT_EQ(pages, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(TextLines(), (std::vector<std::string>{"text FIRST", "page 1 pid 20202072", "text SECOND",
                                                     "page 2 pid 20202072"}));
}

// A service whose sends never carry the process identifier request: the device prints and
// answers its status, but never the identifier.
SvtSendFn gRealSend = nullptr;

uint32_t SendWithoutProcessId(uint64_t port, uint32_t mode, uint32_t id, uint32_t timeout, uint32_t length,
                              const void* data, uint32_t* sent) {
    static const uint8_t kRequest[] = {0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30};
    if (length >= 11 && data != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (uint32_t at = 0; at + 11 <= length; ++at) {
            if (std::memcmp(bytes + at, kRequest, sizeof kRequest) == 0) {
                // Accepted whole; what is in front of the request still goes out.
                uint32_t ignored = 0;
                const uint32_t result = at != 0 ? gRealSend(port, mode, id, timeout, at, data, &ignored) : 0;
                if (sent != nullptr)
                    *sent = result == 0 ? length : ignored;
                return result;
            }
        }
    }
    return gRealSend(port, mode, id, timeout, length, data, sent);
}

TEST_F(BadRepliesTest, ADeviceThatNeverAnswersTheProcessIdentifierHoldsTheJobUntilItIsCancelled) {
    StartEmulator({"--page-marks"});
    const uint64_t handle = OpenLocked();
    gRealSend = gServiceApi.SVT_Send;
    gServiceApi.SVT_Send = SendWithoutProcessId;
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 83), 0u);
    ASSERT_EQ(Send(handle, Page("PRINTED") + Page("NEVER SENT")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 83), 0u);
    for (int i = 0; i < 500 && TextLines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The status still comes (the printer check of the next job would be answered); the job
    // waits at page 1 and asks again now and then, confirming nothing.
    std::shared_ptr<SendJob> job = Engine(handle).FindJob(83);
    ASSERT_TRUE(job);
    for (int i = 0; i < 500 && job->pidSkip.load() == 0; ++i) {
        // Each repeat adds an answer to expect; watching them means the wait is alive.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(events_.Codes(83), std::vector<uint32_t>{QVX_JOB_EVENT_ACCEPTED});
    ASSERT_EQ(JobControl(handle, QVX_JOB_CANCEL, 83), 0u);
    for (int i = 0; i < 500 && Engine(handle).GetJobCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Engine(handle).GetJobCount(), 0u);
    EXPECT_EQ(Engine(handle).GetState(), CSendEvent::kStateIdle);
    EXPECT_EQ(WaitForSingleObject(job->thread, 0), kWaitObject0);
    EXPECT_EQ(events_.Codes(83), std::vector<uint32_t>{QVX_JOB_EVENT_ACCEPTED});
    EXPECT_EQ(TextLines(), std::vector<std::string>{"text PRINTED"});
    gServiceApi.SVT_Send = gRealSend;
    // The next job, with a device that answers, prints normally.
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 84), 0u);
    ASSERT_EQ(Send(handle, Page("NEXT")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 84), 0u);
    ASSERT_TRUE(events_.WaitFor(84, QVX_JOB_EVENT_PRINTED));
    EXPECT_EQ(TextLines().back(), "page 1 pid 20202074");
}

}  // namespace
