// Print jobs through the C API against qvx-emulator: the real chain of library, service companion
// and emulated printer over loopback. The device counts as ready (check verdict 0 and
// "/Port.Preparing" 1 before Open), and the test selects the emulated model in the port's model
// database, as the device check does after it identified the device.
#include "device/print_job_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace qvx;

namespace {

class PrintJobTest : public PrintJobFixture {};

}  // namespace

TEST_F(PrintJobTest, ThreePagesAreConfirmedOneByOneAndTheJobAtTheEnd) {
    StartEmulator({"--speed", "20000", "--page-marks"});
    const uint64_t handle = OpenLocked();
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 42), 0u);
    EXPECT_EQ(Engine(handle).GetState(), CSendEvent::kStateAsync);
    for (int page = 1; page <= 3; ++page) {
        uint64_t written = 0;
        ASSERT_EQ(Send(handle, Page("PAGE " + std::to_string(page)), &written), 0u);
        EXPECT_EQ(written, 8u);
    }
    // The first page's confirmation comes only once the device has printed it.
    ASSERT_TRUE(events_.WaitFor(42, QVX_JOB_EVENT_PAGE_PRINTED, 20000, 1));
    const auto early = TextLines();
    EXPECT_NE(std::find(early.begin(), early.end(), "text PAGE 1"), early.end());
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 42), 0u);
    ASSERT_TRUE(events_.WaitFor(42, QVX_JOB_EVENT_PRINTED));

    std::vector<uint32_t> milestones, pages;
    for (const JobEvent& e : events_.Of(42)) {
        if (e.code == QVX_JOB_EVENT_PAGE_PRINTED)
            pages.push_back(e.value3);
        else
            milestones.push_back(e.code);
    }
    EXPECT_EQ(milestones, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(pages, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_LT(events_.IndexOf(42, QVX_JOB_EVENT_PAGE_PRINTED), events_.IndexOf(42, QVX_JOB_EVENT_SENT));
    // Each page printed once, in order, each ended by the request that confirmed it (the
    // identifier 42 as four base-92 digits: 20 20 20 4a).
    EXPECT_EQ(TextLines(),
              (std::vector<std::string>{"text PAGE 1", "page 1 pid 2020204A", "text PAGE 2",
                                        "page 2 pid 2020204A", "text PAGE 3", "page 3 pid 2020204A"}));
    // The job is gone and the engine idle: a plain write goes out again.
    EXPECT_EQ(Engine(handle).GetState(), CSendEvent::kStateIdle);
    EXPECT_EQ(Engine(handle).GetJobCount(), 0u);
    EXPECT_EQ(Send(handle, "AFTER\n"), 0u);
}

TEST_F(PrintJobTest, JobsOfOneHandleAndOfTwoHandlesPrintStrictlyOneAfterTheOther) {
    StartEmulator({"--speed", "20000"});
    const uint64_t first = OpenLocked();
    // The second job is filled and ended while the first is still open: it waits its turn.
    ASSERT_EQ(JobControl(first, QVX_JOB_START, 1), 0u);
    ASSERT_EQ(Send(first, Page("ONE A")), 0u);
    ASSERT_EQ(JobControl(first, QVX_JOB_START, 2), 0u);
    ASSERT_EQ(Send(first, Page("TWO A")), 0u);
    ASSERT_EQ(JobControl(first, QVX_JOB_END, 2), 0u);
    ASSERT_TRUE(events_.WaitFor(1, QVX_JOB_EVENT_PAGE_PRINTED));
    EXPECT_EQ(events_.Codes(2), (std::vector<uint32_t>{QVX_JOB_EVENT_ACCEPTED}));
    ASSERT_EQ(JobControl(first, QVX_JOB_END, 1), 0u);
    ASSERT_TRUE(events_.WaitFor(2, QVX_JOB_EVENT_PRINTED));
    EXPECT_LT(events_.IndexOf(1, QVX_JOB_EVENT_PRINTED), events_.IndexOf(2, QVX_JOB_EVENT_PAGE_PRINTED));

    // A second handle of the same device gets the port when the first gives it back.
    uint64_t second = 0;
    ASSERT_EQ(Qvx_Open(qvxtest::LocalName(device_).c_str(), &second, QVX_CLIENT_DRIVER), 0u);
    handles_.push_back(second);
    WaitForDeviceCheck(second);
    ASSERT_EQ(JobControl(first, QVX_JOB_START, 3), 0u);
    ASSERT_EQ(Send(first, Page("THREE A") + Page("THREE B")), 0u);
    std::atomic<bool> secondLocked{false};
    std::thread other([&] {
        // The port is the first handle's until it gives it back: the second keeps asking.
        uint32_t locked = QVX_E_PORT_IN_USE;
        for (int attempt = 0; attempt < 300 && locked != 0; ++attempt) {
            locked = Qvx_Lock(second, 100);
            if (locked != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(locked, 0u);
        secondLocked = true;
        Qvx_RegisterCallback(second, QVX_EVENT_JOB, JobEvents::Callback, uint64_t(uintptr_t(&events_)));
        FindInstance(second)->GetHolder()->GetIdentify()->SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
        FindInstance(second)->GetHolder()->GetIdentify()->SelectModelByID(33, 0, nullptr);
        ASSERT_EQ(JobControl(second, QVX_JOB_START, 4), 0u);
        ASSERT_EQ(Send(second, Page("FOUR A") + Page("FOUR B")), 0u);
        ASSERT_EQ(JobControl(second, QVX_JOB_END, 4), 0u);
    });
    ASSERT_EQ(JobControl(first, QVX_JOB_END, 3), 0u);
    ASSERT_TRUE(events_.WaitFor(3, QVX_JOB_EVENT_PRINTED));
    EXPECT_FALSE(secondLocked.load());
    EXPECT_EQ(Qvx_Unlock(first), 0u);
    other.join();
    ASSERT_TRUE(events_.WaitFor(4, QVX_JOB_EVENT_PRINTED));
    EXPECT_EQ(TextLines(), (std::vector<std::string>{"text ONE A", "text TWO A", "text THREE A",
                                                     "text THREE B", "text FOUR A", "text FOUR B"}));
}

TEST_F(PrintJobTest, WritesAndJobControlCodesGetTheirCodes) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    // The device check switched status back and the offline response on. With them, going offline
    // below is reported as a device error that holds job 7 for the reprint enabled in the table;
    // this test is about the engine's asynchronous writes while nothing is confirmed: they go off.
    ASSERT_EQ(Send(handle, std::string("\x1d\x61\x00", 3)), 0u);
    ASSERT_EQ(Send(handle, std::string("\x1c\x28\x65\x02\x00\x33\x00", 7)), 0u);
    ASSERT_EQ(Send(handle, std::string("\x1d\x28\x48\x03\x00\x31\x30\x30", 8)), 0u);
    struct {
        const char* name;
        uint32_t operation, job;
        uint64_t size;
        uint32_t result;
    } codes[] = {
        {"start", QVX_JOB_START, 7, 8, 0},
        {"start with the same identifier", QVX_JOB_START, 7, 8, QVX_E_SEND_BUSY},
        {"start with a 4-byte input", QVX_JOB_START, 8, 4, QVX_E_INVALID_PARAMETER},
        {"enable reprint with a 4-byte input", QVX_JOB_ENABLE_REPRINT, 0, 4, 0},
        {"cancel of no job", QVX_JOB_CANCEL, 99, 8, QVX_E_NO_SUCH_JOB},
        {"an operation without meaning", 5, 7, 8, 0},
        {"restart of no job", QVX_JOB_RESTART, 99, 8, 0},
    };
    for (const auto& c : codes)
        EXPECT_EQ(JobControl(handle, c.operation, c.job, c.size), c.result) << c.name;
    EXPECT_EQ(Qvx_Ioctl(handle, QVX_IOCTL_SEND_JOB, nullptr, 8, nullptr, 0, nullptr),
              QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(Qvx_Ioctl(0x7FFFFFFF, QVX_IOCTL_SEND_JOB, nullptr, 8, nullptr, 0, nullptr),
              QVX_E_INVALID_HANDLE);
    EXPECT_EQ(Qvx_Ioctl(handle, QVX_IOCTL_PID_WAIT_DONE, nullptr, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(Qvx_Ioctl(handle, QVX_IOCTL_ACTIVE_REPLY_DONE, nullptr, 0, nullptr, 0, nullptr), 0u);

    // Offline, nothing is confirmed: the engine stays asynchronous while the jobs are ended.
    EXPECT_EQ(emulator_.Control("offline on").rfind("ok", 0), 0u);
    // Job 8 is newer; ending job 7 leaves writes going to it.
    ASSERT_EQ(Send(handle, Page("SEVEN")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 8), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 7), 0u);
    ASSERT_EQ(Send(handle, Page("EIGHT")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 8), 0u);
    // No job is open any more: a write is refused rather than reported written and dropped.
    ASSERT_EQ(Engine(handle).GetState(), CSendEvent::kStateAsync);
    EXPECT_EQ(Send(handle, Page("NINE")), QVX_E_SEND_REFUSED);
    EXPECT_EQ(Engine(handle).WriteData(8, "X", 1), QVX_E_NO_SUCH_JOB);
    EXPECT_EQ(Engine(handle).WriteData(0, "X", 1), QVX_E_NO_SUCH_JOB);
    EXPECT_EQ(emulator_.Control("offline off").rfind("ok", 0), 0u);
    ASSERT_TRUE(events_.WaitFor(8, QVX_JOB_EVENT_PRINTED));
    ASSERT_TRUE(events_.WaitFor(7, QVX_JOB_EVENT_PRINTED));
    EXPECT_EQ(TextLines(), (std::vector<std::string>{"text SEVEN", "text EIGHT"}));

    // Not locked: the job codes are refused.
    EXPECT_EQ(Qvx_Unlock(handle), 0u);
    EXPECT_EQ(JobControl(handle, QVX_JOB_START, 9), QVX_E_NOT_LOCKED);
}

TEST_F(PrintJobTest, AJobWithoutDataEndsAtOnceAndTheEngineIsIdleAgain) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 5), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 5), 0u);
    EXPECT_EQ(Engine(handle).GetJobCount(), 0u);
    EXPECT_EQ(Engine(handle).GetAsyncJobCount(), 0u);
    EXPECT_EQ(Engine(handle).GetState(), CSendEvent::kStateIdle);
    EXPECT_TRUE(events_.Of(5).empty());
    // The page end byte of a plain write is a page mark, not sent, and still counts as written.
    uint64_t written = 0;
    EXPECT_EQ(Send(handle, "WRITE\x17 JOB\n", &written), 0u);
    EXPECT_EQ(written, 11u);
    for (int i = 0; i < 100 && TextLines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(TextLines(), (std::vector<std::string>{"text WRITE JOB"}));
}

// A job cancelled while its device holds half an image: the next job first completes the image
// with the bytes it is owed, so its own text is printed as text.
TEST_F(PrintJobTest, CancelInsideACommandLeavesTheDeviceAbleToPrintTheNextJob) {
    StartEmulator({"--command-timeout-ms", "600000"});
    const uint64_t handle = OpenLocked();
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 11), 0u);
    std::string cut = Page("BEFORE");
    cut += std::string("\x1d\x76\x30\x00\x30\x00\x64\x00", 8);  // GS v 0: 48 x 100 = 4800 bytes
    cut += std::string(1000, '\x55');
    ASSERT_EQ(Send(handle, cut), 0u);
    ASSERT_TRUE(events_.WaitFor(11, QVX_JOB_EVENT_PAGE_PRINTED));
    // Everything written so far has gone out: the page (its ETB counted) and the start of the image.
    std::shared_ptr<SendJob> job = Engine(handle).FindJob(11);
    ASSERT_TRUE(job);
    for (int i = 0; i < 500 && job->sentBytes.load() != 1016; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(job->sentBytes.load(), 1016u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_CANCEL, 11), 0u);
    for (int i = 0; i < 500 && Engine(handle).GetJobCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Engine(handle).GetState(), CSendEvent::kStateIdle);
    EXPECT_EQ(events_.Codes(11), (std::vector<uint32_t>{QVX_JOB_EVENT_PAGE_PRINTED}));

    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 12), 0u);
    ASSERT_EQ(Send(handle, Page("AFTER CANCEL")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 12), 0u);
    ASSERT_TRUE(events_.WaitFor(12, QVX_JOB_EVENT_PRINTED));
    EXPECT_EQ(TextLines(), (std::vector<std::string>{"text BEFORE", "image 384x100", "text AFTER CANCEL"}));
}

// A sheet selection ends its chunk: the job waits until the device has carried it out (a sheet is
// inserted) before it sends what goes on the sheet.
TEST_F(PrintJobTest, ASheetWaitHoldsTheRestOfTheJobUntilTheSheetIsIn) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 21), 0u);
    ASSERT_EQ(Send(handle, std::string("BEFORE SHEET\n\x1b\x63\x30\x04", 17) + Page("ON SHEET")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 21), 0u);
    for (int i = 0; i < 500 && emulator_.StatusField("sheet") != "\"waiting\""; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(emulator_.StatusField("sheet"), "\"waiting\"");
    std::shared_ptr<SendJob> job = Engine(handle).FindJob(21);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->sentBytes.load(), 17u);
    EXPECT_EQ(emulator_.Control("sheet insert").rfind("ok", 0), 0u);
    ASSERT_TRUE(events_.WaitFor(21, QVX_JOB_EVENT_PRINTED));
    EXPECT_EQ(TextLines(), (std::vector<std::string>{"text BEFORE SHEET", "text ON SHEET"}));
    const auto paper = emulator_.Paper();
    const auto wait = std::find(paper.begin(), paper.end(), "sheet wait");
    const auto inserted = std::find(paper.begin(), paper.end(), "sheet inserted");
    const auto onSheet = std::find(paper.begin(), paper.end(), "text ON SHEET");
    EXPECT_TRUE(wait < inserted && inserted < onSheet);
}

// A job stopped while it waits for the device's final confirmation is not dropped: once
// restarted it is sent again from its restart point and confirmed.
TEST_F(PrintJobTest, AStopWhileTheLastConfirmationIsAwaitedGoesBackToTheRestartPoint) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    EXPECT_EQ(emulator_.Control("offline on").rfind("ok", 0), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 31), 0u);
    ASSERT_EQ(Send(handle, "ONE PAGE\n"), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 31), 0u);
    ASSERT_TRUE(events_.WaitFor(31, QVX_JOB_EVENT_SENT));
    std::shared_ptr<SendJob> job = Engine(handle).FindJob(31);
    ASSERT_TRUE(job);
    // The engine waits for the confirmation, the kind reserved for it meanwhile.
    for (int i = 0; i < 500 && (CurrentDispatcher()->GetDeliveryMask(handle) & 0x2) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(CurrentDispatcher()->GetDeliveryMask(handle) & 0x2, 0x2u);
    // What the send-time error check does on a device error.
    ASSERT_EQ(Engine(handle).StopJob(31), 0u);
    EXPECT_EQ(Engine(handle).StopJob(99), QVX_E_NO_SUCH_JOB);
    // The engine ends its wait: the confirmation kind is no longer reserved for it.
    for (int i = 0; i < 500 && (CurrentDispatcher()->GetDeliveryMask(handle) & 0x2) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(CurrentDispatcher()->GetDeliveryMask(handle) & 0x2, 0u);
    // Printing goes on: the page in the device's buffer is printed and its confirmation comes,
    // but the stopped job is no longer waiting for it.
    EXPECT_EQ(emulator_.Control("offline off").rfind("ok", 0), 0u);
    for (int i = 0; i < 500 && TextLines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Engine(handle).FindJob(31), job);
    // Job events reach the client on their own thread.
    ASSERT_TRUE(events_.WaitFor(31, QVX_JOB_EVENT_STOPPED));
    EXPECT_EQ(events_.Codes(31),
              (std::vector<uint32_t>{QVX_JOB_EVENT_ACCEPTED, QVX_JOB_EVENT_SENT, QVX_JOB_EVENT_STOPPED}));
    ASSERT_EQ(JobControl(handle, QVX_JOB_RESTART, 31), 0u);
    ASSERT_TRUE(events_.WaitFor(31, QVX_JOB_EVENT_PRINTED));
    EXPECT_EQ(events_.Codes(31),
              (std::vector<uint32_t>{QVX_JOB_EVENT_ACCEPTED, QVX_JOB_EVENT_SENT, QVX_JOB_EVENT_STOPPED,
                                     QVX_JOB_EVENT_SENT, QVX_JOB_EVENT_PRINTED}));
    // Printed from the device's buffer once printing went on, and again from the restart point.
    EXPECT_EQ(TextLines(), (std::vector<std::string>{"text ONE PAGE", "text ONE PAGE"}));
}

namespace {

// A service whose power read blocks the sending thread of a job until the test lets it go.
SvtGetPropertyFn gRealGetProperty = nullptr;
std::atomic<bool> gBlockPowerReads{false};
Handle gReleasePowerReads = kNullHandle;
std::atomic<uint32_t> gBlockedPowerReads{0};

uint32_t BlockingGetProperty(uint64_t port, uint32_t id, uint64_t* value) {
    if (id == 4 && gBlockPowerReads.load()) {
        ++gBlockedPowerReads;
        WaitForSingleObject(gReleasePowerReads, kInfinite);
    }
    return gRealGetProperty(port, id, value);
}

// Puts the blocking read in place for its lifetime; a read still blocked is let go at the end.
struct BlockingPowerReads {
    BlockingPowerReads() {
        gReleasePowerReads = CreateEvent(false);
        gRealGetProperty = gServiceApi.SVT_GetProperty;
        gServiceApi.SVT_GetProperty = BlockingGetProperty;
        gBlockPowerReads = true;
    }
    ~BlockingPowerReads() {
        gBlockPowerReads = false;
        SetEvent(gReleasePowerReads);
        gServiceApi.SVT_GetProperty = gRealGetProperty;
    }
};

}  // namespace

// EndAsync of a job without data whose thread does not end in time: the thread is abandoned, and
// the job no longer keeps the engine in asynchronous mode, so the next write goes out.
TEST_F(PrintJobTest, AnAbandonedThreadOfAnEndedJobLeavesTheEngineIdle) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    BlockingPowerReads blocking;
    std::shared_ptr<SendJob> job;
    {
        qvxtest::ScopedTimeScale fast(20);  // EndAsync's wait of 5 s for the thread
        ASSERT_EQ(JobControl(handle, QVX_JOB_START, 51), 0u);
        for (int i = 0; i < 500 && gBlockedPowerReads.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(gBlockedPowerReads.load(), 0u);
        gBlockPowerReads = false;
        job = Engine(handle).FindJob(51);
        ASSERT_TRUE(job);
        EXPECT_EQ(JobControl(handle, QVX_JOB_END, 51), 0u);
    }
    // The thread still runs (it is blocked), yet the job is gone.
    EXPECT_NE(job->phase.load(), SendJob::kPhaseFinished);
    EXPECT_EQ(Engine(handle).GetJobCount(), 0u);
    EXPECT_EQ(Engine(handle).GetAsyncJobCount(), 0u);
    EXPECT_EQ(Engine(handle).GetState(), CSendEvent::kStateIdle);
    uint64_t written = 0;
    EXPECT_EQ(Send(handle, "NEXT\n", &written), 0u);
    EXPECT_EQ(written, 5u);
    // The abandoned thread ends once its service call returns, and changes nothing any more.
    SetEvent(gReleasePowerReads);
    for (int i = 0; i < 500 && job->phase.load() != SendJob::kPhaseFinished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(job->phase.load(), SendJob::kPhaseFinished);
    EXPECT_EQ(Engine(handle).GetState(), CSendEvent::kStateIdle);
    EXPECT_TRUE(events_.Of(51).empty());
}

// A job whose device never confirms (it went offline) does not hold Close up: Close cancels it and
// returns in bounded time, with its sending thread ended.
TEST_F(PrintJobTest, CloseEndsAJobThatWaitsForADeviceThatDoesNotAnswer) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    EXPECT_EQ(emulator_.Control("offline on").rfind("ok", 0), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 61), 0u);
    ASSERT_EQ(Send(handle, Page("NEVER CONFIRMED") + "MORE\n"), 0u);
    std::shared_ptr<SendJob> job = Engine(handle).FindJob(61);
    ASSERT_TRUE(job);
    for (int i = 0; i < 500 && (CurrentDispatcher()->GetDeliveryMask(handle) & 0x8) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(CurrentDispatcher()->GetDeliveryMask(handle) & 0x8, 0x8u);  // waiting for page 1
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Qvx_Close(handle), 0u);
    handles_.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(WaitForSingleObject(job->thread, 0), kWaitObject0);
    EXPECT_EQ(job->phase.load(), SendJob::kPhaseFinished);
    EXPECT_EQ(events_.Codes(61), std::vector<uint32_t>{});
}

// "Port.RemainSize" is a number in the port's settings: a value no command can owe (here 4 GB)
// starts the next job with no more zero bytes than a command can be owed, not with gigabytes.
TEST_F(PrintJobTest, AnOwedCountBeyondAnyCommandIsCapped) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    // Set once the device check is done: its own flush of owed bytes would pay the count first.
    qvxtest::SetPortNumber(device_, u"Port.RemainSize", 0xFFFFFFF0u);
    const uint64_t before = std::stoull(emulator_.StatusField("bytes_received"));
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 71), 0u);
    ASSERT_EQ(Send(handle, Page("AFTER THE ZEROS")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 71), 0u);
    ASSERT_TRUE(events_.WaitFor(71, QVX_JOB_EVENT_PRINTED));
    const uint64_t received = std::stoull(emulator_.StatusField("bytes_received")) - before;
    EXPECT_GE(received, 65536u);
    EXPECT_LT(received, 65536u + 200u);
    EXPECT_EQ(TextLines().back(), "text AFTER THE ZEROS");
}

// A device that lost power forgets its status back. The job the power off stopped switches it on
// again before it reprints, so that the next fault can stop the job too.
TEST_F(PrintJobTest, AReprintSwitchesTheStatusBackOnFirst) {
    StartEmulator({"--page-marks"});
    const uint64_t handle = OpenLocked();
    ASSERT_EQ(emulator_.Control("at page 1 end power off").rfind("ok", 0), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 91), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_ENABLE_REPRINT, 0, 4), 0u);
    ASSERT_EQ(Send(handle, Page("ONE") + Page("TWO")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 91), 0u);
    ASSERT_TRUE(events_.WaitFor(91, QVX_JOB_EVENT_STOPPED));
    const size_t enablesBefore = TraceLinesWith(",CSendEvent::EnableASB,").size();
    EXPECT_EQ(emulator_.Control("power on").rfind("ok", 0), 0u);
    // The power-on also runs the device check again: it waits for the engine to be idle, and the
    // restarted job sends past the readiness wait (the fixture's bypass), so neither waits for
    // the other.
    ASSERT_EQ(JobControl(handle, QVX_JOB_RESTART, 91), 0u);
    ASSERT_TRUE(events_.WaitFor(91, QVX_JOB_EVENT_PRINTED, 30000));
    // The job's own transfer, in the model's order and without the battery row: its bit
    // customisation, GS a 255, the offline response, the print-and-feed and end-action enables
    // (QK-R30).
    const std::vector<std::string> enables = TraceLinesWith(",CSendEvent::EnableASB,");
    ASSERT_EQ(enables.size(), enablesBefore + 5);
    const char* expected[] = {"Enable ASBCustom", "Enable ASB", "Enable OL", "Enable PAndF", "Enable EAF"};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NE(enables[enablesBefore + i].find(std::string(",Check,") + expected[i]), std::string::npos)
            << enables[enablesBefore + i];
    EXPECT_EQ(emulator_.StatusField("status_back"),
              "\"asb,offline-response,print-and-feed,end-action,bit-customisation\"");
    std::vector<std::string> text;
    for (const std::string& line : TextLines())
        if (line.rfind("text ", 0) == 0)
            text.push_back(line);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), "text TWO");
}
