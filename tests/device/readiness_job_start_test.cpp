// A printer driver starts its job the moment its readiness callback reports 1, as the package's
// driver does: that start must be taken, not refused as busy, and a start at any other readiness
// the device check announces must be refused. The port is checked anew (power off, then on) while
// the client holds its lock, and every readiness the check announces is answered by a job start
// from inside the callback.
//
// The port's readiness is also a property in the port store, which the send engine reads before it
// takes a job. How long that write takes is the store's business (a transaction on disk, other
// processes writing): the second case makes the store slow, holding the write of readiness 1 until
// the client has acted on its announcement whenever the announcement came first. A library that
// tells its clients before the port is ready fails there every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "device/print_job_fixture.h"

namespace {

// The application: every readiness it is told of while armed is answered by a job start, the
// first 1 ending its round.
class StartOnReadiness {
  public:
    explicit StartOnReadiness(uint64_t handle) : handle_(handle) {}
    static uint32_t Callback(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
        auto* self = reinterpret_cast<StartOnReadiness*>(context);
        uint32_t readiness = 0;
        if (kind != QVX_EVENT_READINESS || size != sizeof(readiness))
            return 0;
        std::memcpy(&readiness, data, sizeof(readiness));
        self->React(readiness);
        return 0;
    }
    void Arm(uint32_t job) {
        std::lock_guard<std::mutex> hold(mutex_);
        job_ = job;
        starts_.clear();
        started_ = false;
        armed_ = true;
    }
    // Waits until readiness 1 was answered.
    bool WaitStarted(int timeoutMs) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return started_; });
    }
    // The readiness values of the round, in the order told, each with what its start returned.
    std::vector<std::pair<uint32_t, uint32_t>> Starts() {
        std::lock_guard<std::mutex> hold(mutex_);
        return starts_;
    }
    // Whether the clients were already told of readiness 1 in this round (the latest value the
    // library keeps for them is what it announced last).
    bool Announced() const {
        uint32_t readiness = 0;
        uint64_t returned = 0;
        return armed_.load() &&
               Qvx_Ioctl(handle_, QVX_IOCTL_GET_READINESS, nullptr, 0, &readiness, 4, &returned) == 0 &&
               readiness == 1;
    }

  private:
    void React(uint32_t readiness) {
        if (!armed_.load())
            return;
        uint32_t job = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            job = job_;
        }
        const uint32_t result = JobControl(handle_, QVX_JOB_START, job);
        std::lock_guard<std::mutex> hold(mutex_);
        starts_.push_back({readiness, result});
        if (readiness == 1) {
            armed_ = false;
            started_ = true;
            changed_.notify_all();
        }
    }

    const uint64_t handle_;
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t job_ = 0;
    bool started_ = false;
    std::vector<std::pair<uint32_t, uint32_t>> starts_;
};

// The slow store: its write of readiness 1 waits until the client has answered readiness 1, when
// the client was told before the write. Only while a client is set.
std::atomic<StartOnReadiness*> gSlowFor{nullptr};
portsetup::SetCustomValueNumberFn gRealSetNumber = nullptr;

uint32_t SlowSetCustomValueNumber(const char16_t* remote, const char16_t* device, const char16_t* name,
                                  uint32_t value) {
    StartOnReadiness* client = gSlowFor.load();
    if (client != nullptr && value == 1 && std::u16string_view(name) == u"XRN.Port.Preparing" &&
        client->Announced())
        client->WaitStarted(10000);
    return gRealSetNumber(remote, device, name, value);
}

// The slow store in place for the lifetime of a test (a member of the fixture, so that it outlives
// the handles closed in TearDown).
struct SlowStore {
    SlowStore() {
        gRealSetNumber = gPortSetupApi.SVT_SetCustomValueNumber;
        gPortSetupApi.SVT_SetCustomValueNumber = SlowSetCustomValueNumber;
    }
    ~SlowStore() {
        gSlowFor = nullptr;
        gPortSetupApi.SVT_SetCustomValueNumber = gRealSetNumber;
    }
};

class ReadinessJobStartTest : public PrintJobFixture {
  protected:
    // Rounds of a port checked anew while the client holds its lock; each round the client answers
    // every readiness the check announces with a start of a new job.
    void CheckAnewAndStartAtEachReadiness(int rounds, bool slowStore) {
        StartEmulator();
        const uint64_t handle = OpenLocked();
        client_ = std::make_unique<StartOnReadiness>(handle);
        StartOnReadiness& client = *client_;
        ASSERT_EQ(Qvx_RegisterCallback(handle, QVX_EVENT_READINESS, StartOnReadiness::Callback,
                                       uint64_t(uintptr_t(&client))),
                  0u);
        gSlowFor = slowStore ? &client : nullptr;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            const uint32_t job = 300 + uint32_t(round);
            // The device goes away and comes back: the check runs anew (not ready, checking, ready).
            ASSERT_EQ(emulator_.Control("power off").rfind("ok", 0), 0u);
            ASSERT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 5; }, 10000));
            client.Arm(job);
            ASSERT_EQ(emulator_.Control("power on").rfind("ok", 0), 0u);
            ASSERT_TRUE(client.WaitStarted(30000));
            const auto starts = client.Starts();
            for (const auto& [readiness, result] : starts) {
                EXPECT_EQ(result, readiness == 1 ? 0u : QVX_E_SEND_BUSY) << "readiness " << readiness;
            }
            ASSERT_GE(starts.size(), 2u) << "the check announced nothing before readiness 1";
            if (starts.back().second != 0)
                continue;
            // The job that was taken prints.
            const std::string text = "READY " + std::to_string(job);
            ASSERT_EQ(Send(handle, text + "\n"), 0u);
            ASSERT_EQ(JobControl(handle, QVX_JOB_END, job), 0u);
            ASSERT_TRUE(events_.WaitFor(job, QVX_JOB_EVENT_PRINTED));
            const auto lines = TextLines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "text " + text), lines.end());
        }
    }
    static uint32_t Readiness(uint64_t handle) {
        uint32_t readiness = 0;
        uint64_t returned = 0;
        return Qvx_Ioctl(handle, QVX_IOCTL_GET_READINESS, nullptr, 0, &readiness, 4, &returned) == 0
                   ? readiness
                   : 0;
    }

    // The client outlives the handles that call it, which TearDown closes; the store's fake
    // goes before it.
    std::unique_ptr<StartOnReadiness> client_;
    SlowStore store_;
};

TEST_F(ReadinessJobStartTest, AJobStartedWhenReadinessOneIsAnnouncedIsTaken) {
    CheckAnewAndStartAtEachReadiness(3, false);
}

TEST_F(ReadinessJobStartTest, AJobStartedWhenReadinessOneIsAnnouncedIsTakenAlsoWithASlowPortStore) {
    CheckAnewAndStartAtEachReadiness(2, true);
}

}  // namespace
