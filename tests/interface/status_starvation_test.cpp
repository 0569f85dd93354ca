// Power news must reach every handle of a port promptly however busy the port's clients are:
// eight handles of this process lock and unlock one port in turn (each Lock and Unlock is a client
// notice to the seven others) while the emulated printer is switched off and on again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator_process.h"
#include "interface/library_loader.h"
#include "interface/port_registration.h"
#include "interface/test_support.h"

// Sanitizer builds: freed memory is held back in AddressSanitizer's quarantine (up to 256 MB),
// which would make the resident set grow with any allocation traffic; a small quarantine keeps the
// memory measurement meaningful.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=4";
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHandles = 8;
constexpr uint32_t kEventPower = 0x60001;
constexpr uint32_t kPowerOn = 0;
constexpr uint32_t kPowerOff = 2;
// Lock and Unlock pairs before the power goes (each pair is fourteen notices to the other handles).
constexpr uint64_t kWarmUpLocks = 5000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep state for each of the many thousands of short-lived delivery threads.
constexpr long kResidentGrowthLimitKb = 96 * 1024;
#else
constexpr long kResidentGrowthLimitKb = 16 * 1024;
#endif

std::string gScratch;
qvxtest::QuorvexLibrary gLibrary;

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Real time: the test measures how long the news takes.
        gScratch = qvxtest::PrepareScratchEnvironment("starvation", "1");
        ASSERT_TRUE(gLibrary.Load()) << dlerror();
    }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// What each handle's power callback saw, with the time it saw it.
struct PowerLog {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, Clock::time_point>> seen;

    bool SawSince(uint32_t state, Clock::time_point since) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const auto& [value, at] : seen) {
            if (value == state && at >= since)
                return true;
        }
        return false;
    }
};
PowerLog gLogs[kHandles];

uint32_t OnPower(uint64_t context, uint32_t, const void* data, uint32_t size) {
    uint32_t value = 0xFFFFFFFF;
    if (data != nullptr && size >= 4)
        std::memcpy(&value, data, 4);
    PowerLog& log = gLogs[context];
    std::lock_guard<std::mutex> hold(log.mutex);
    log.seen.push_back({value, Clock::now()});
    return 0;
}

// Resident set of this process in kilobytes.
long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Waits until every handle saw state after since; returns how long that took at the latest.
bool EveryHandleSees(uint32_t state, Clock::time_point since, std::chrono::milliseconds limit,
                     std::chrono::milliseconds* took) {
    const Clock::time_point deadline = since + limit;
    for (;;) {
        bool all = true;
        for (PowerLog& log : gLogs)
            all = all && log.SawSince(state, since);
        if (all) {
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
            return true;
        }
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

TEST(StatusStarvation, PowerNewsReachesEveryHandleWhileTheHandlesChurnLocks) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({}));
    const std::u16string device =
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(emulator.DevicePort())));
    ASSERT_FALSE(device.empty());
    // The service tries the printer again every 50 ms once it is gone.
    ASSERT_EQ(
        qvx::gPortSetupApi.SVT_SetCustomValueNumber(nullptr, device.c_str(), u"SVTIF.ReconnectInterval", 50),
        0u);
    const std::u16string name = qvxtest::LocalName(device);

    QvxHandle handles[kHandles] = {};
    for (int i = 0; i < kHandles; ++i) {
        ASSERT_EQ(gLibrary.Open(name.c_str(), &handles[i], 1), 0u);
        ASSERT_EQ(gLibrary.RegisterCallback(handles[i], kEventPower, OnPower, uint64_t(i)), 0u);
    }

    std::atomic<bool> churning{true};
    std::atomic<uint64_t> locks{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < kHandles; ++i) {
        churn.emplace_back([&, i] {
            while (churning.load()) {
                if (gLibrary.Lock(handles[i], 200) == 0) {
                    locks.fetch_add(1);
                    gLibrary.Unlock(handles[i]);
                }
            }
        });
    }
    // Real traffic first, as in a busy process.
    auto churnedTo = [&](uint64_t count) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (locks.load() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return locks.load() >= count;
    };
    ASSERT_TRUE(churnedTo(kWarmUpLocks)) << "the handles do not churn";
    const long residentBefore = ResidentKb();

    std::chrono::milliseconds tookOff{0}, tookOn{0};
    Clock::time_point off = Clock::now();
    ASSERT_EQ(emulator.Control("power off").rfind("ok", 0), 0u);
    EXPECT_TRUE(EveryHandleSees(kPowerOff, off, std::chrono::seconds(1), &tookOff))
        << "power off not seen in time";
    Clock::time_point on = Clock::now();
    ASSERT_EQ(emulator.Control("power on").rfind("ok", 0), 0u);
    EXPECT_TRUE(EveryHandleSees(kPowerOn, on, std::chrono::seconds(1), &tookOn))
        << "power on not seen in time";

    // Keep churning: what the notices leave behind must not grow with them.
    EXPECT_TRUE(churnedTo(locks.load() + 4 * kWarmUpLocks));
    const long residentAfter = ResidentKb();
    churning.store(false);
    for (std::thread& t : churn)
        t.join();
    // Generous: allocator slack and thread stacks come and go; a queue that grows with the
    // traffic grows by tens of megabytes in these seconds.
    EXPECT_LT(residentAfter - residentBefore, kResidentGrowthLimitKb)
        << residentBefore << " kB -> " << residentAfter << " kB";
    std::printf(
        "locks %llu, power off seen by all after %lld ms, on after %lld ms, resident %ld kB -> %ld kB\n",
        static_cast<unsigned long long>(locks.load()), static_cast<long long>(tookOff.count()),
        static_cast<long long>(tookOn.count()), residentBefore, residentAfter);

    for (QvxHandle handle : handles)
        EXPECT_EQ(gLibrary.Close(handle), 0u);
}
