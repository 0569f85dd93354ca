// The device check engine inside the process, with the real companions: the service opens network
// ports whose device is a TCP peer of the test or qvx-emulator, and the check is reached through
// its gate. These tests drive what an application cannot reach on purpose: a request in the gap
// where the check thread ends, a sharing run that cannot take the application's lock back, and
// the readiness bypass of the application across the check's own use of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/dispatcher_binding.h"
#include "device/device_check.h"
#include "emulator_process.h"
#include "interface/dispatcher_slot.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "interface/port_registration.h"
#include "interface/process_attach.h"
#include "interface/test_support.h"
#include "model/device_identify.h"
#include "quorvex/quorvex.h"
#include "service/service_library.h"
#include "service/svtif.h"
#include "support/timing.h"

using namespace qvx;

namespace {

std::string gScratch;

class ServiceEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        gScratch = qvxtest::PrepareScratchEnvironment("devcheck-engine", nullptr);
        InstallDispatcherLink(DispatcherBinding());
        ASSERT_TRUE(ProcessAttach(nullptr));
    }
    void TearDown() override { ProcessDetach(nullptr); }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

std::mutex gEventMutex;
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> gEvents;

uint32_t RecordEvent(uint64_t, uint32_t kind, const void* data, uint32_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> hold(gEventMutex);
    gEvents.push_back(
        {kind, bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{}});
    return 0;
}

std::vector<std::vector<uint8_t>> EventsOf(uint32_t kind) {
    std::lock_guard<std::mutex> hold(gEventMutex);
    std::vector<std::vector<uint8_t>> found;
    for (const auto& [k, data] : gEvents)
        if (k == kind)
            found.push_back(data);
    return found;
}

size_t TraceLinesContaining(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : qvxtest::ReadTraceLines(gScratch))
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// The stop hook: holds the check thread after it has decided to end, while armed.
std::atomic<bool> gHoldArmed{false};
std::atomic<bool> gHeld{false};
std::atomic<bool> gRelease{false};

void HoldAfterStopDecision(CDeviceCheck*) {
    if (!gHoldArmed.exchange(false))
        return;
    gHeld = true;
    qvxtest::WaitUntil([] { return gRelease.load(); });
}

class DeviceCheckEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> hold(gEventMutex);
        gEvents.clear();
    }
    void TearDown() override {
        CDeviceCheck::SetStopDecidedHook(nullptr);
        gRelease = true;
        for (uint64_t h : handles_)
            Qvx_Close(h);
    }
    uint64_t Open(const std::u16string& name, int32_t clientKind) {
        uint64_t handle = 0;
        EXPECT_EQ(Qvx_Open(name.c_str(), &handle, clientKind), 0u);
        if (handle != 0)
            handles_.push_back(handle);
        return handle;
    }
    // A printer driver on the port whose check uses the build's model database. The database lies
    // beside the built library, not beside this executable: another client holds the port lock
    // until the new instance has been told where it is, so the check cannot ask it before.
    uint64_t OpenDriverWithDatabase(const std::u16string& name) {
        const uint64_t holder = Open(name, QVX_CLIENT_DRIVER_UI);
        EXPECT_EQ(Qvx_Lock(holder, 2000), 0u);
        const uint64_t handle = Open(name, QVX_CLIENT_DRIVER);
        if (std::shared_ptr<CPortControl> instance = FindInstance(handle))
            instance->GetHolder()->GetIdentify()->SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
        EXPECT_EQ(Qvx_Unlock(holder), 0u);
        return handle;
    }
    static CGate* GateOf(uint64_t handle) {
        auto instance = FindInstance(handle);
        return instance ? instance->GetGate() : nullptr;
    }
    static CDeviceCheck* CheckOf(uint64_t handle) {
        CGate* gate = GateOf(handle);
        return gate != nullptr ? gate->GetDeviceCheck() : nullptr;
    }
    static uint64_t BypassOf(uint64_t handle) {
        auto instance = FindInstance(handle);
        CSVTIF* binding = instance && instance->GetHolder() ? instance->GetHolder()->GetBinding() : nullptr;
        uint64_t value = 99;
        if (binding != nullptr)
            binding->GetServiceProperty(kSvtPropertyBypassReady, &value);
        return value;
    }
    static uint32_t Readiness(uint64_t handle) {
        uint32_t value = 0;
        uint64_t returned = 0;
        return Qvx_Ioctl(handle, QVX_IOCTL_GET_READINESS, nullptr, 0, &value, 4, &returned) == 0 ? value : 0;
    }

    std::vector<uint64_t> handles_;
};

}  // namespace

// A request that comes while the check thread has decided to end but has not ended yet must start a
// run of its own: the thread no longer looks at the queue.
TEST_F(DeviceCheckEngineTest, ARequestWhileTheThreadDecidesToEndStartsAnotherRun) {
    qvxtest::ScopedTimeScale scale(20);
    qvxtest::TcpPeer peer;
    // A customer display port: its check ends at once ("not need"), so runs are short.
    const std::u16string device =
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(peer.Port())), 2);
    const uint64_t handle = Open(u"pipe://VJ/" + device, QVX_CLIENT_DRIVER);
    CDeviceCheck* check = CheckOf(handle);
    ASSERT_NE(check, nullptr);
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return check->GetRunCount() >= 1 && !check->IsRunning(); }));

    CDeviceCheck::SetStopDecidedHook(&HoldAfterStopDecision);
    gRelease = false;
    gHeld = false;
    gHoldArmed = true;
    const uint32_t runs = check->GetRunCount();
    ASSERT_EQ(check->RequestDeviceCheck(kCheckAll, false, false), 1);
    ASSERT_TRUE(qvxtest::WaitUntil([] { return gHeld.load(); }));
    EXPECT_EQ(check->GetRunCount(), runs + 1);
    // The thread is held between its decision to end and its end.
    ASSERT_EQ(check->RequestDeviceCheck(kCheckAll, false, false), 1);
    gRelease = true;
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return check->GetRunCount() == runs + 2; }))
        << "runs " << check->GetRunCount() - runs;
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return !check->IsRunning(); }));
    EXPECT_EQ(check->GetQueueCount(), 0u);
}

// A status monitor that holds the application's lock gives it up so that another client can check
// the device. When it cannot take it back, the application is told (event 0x40003 with the count
// of locks lost) instead of believing it still holds the port.
TEST_F(DeviceCheckEngineTest, ASharingRunThatCannotTakeTheLockBackReportsTheLockLost) {
    qvxtest::ScopedTimeScale scale(40);
    qvxtest::TcpPeer peer;
    const std::u16string device =
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(peer.Port())));
    const std::u16string name = qvxtest::LocalName(device);
    const uint64_t monitor = Open(name, QVX_CLIENT_STATUS);  // its first check has ended (alone: 5)
    ASSERT_EQ(Qvx_RegisterCallback(monitor, kStatusLockLost, RecordEvent, 0), 0u);
    const uint64_t other = Open(name, QVX_CLIENT_DRIVER_UI);
    ASSERT_EQ(Qvx_Lock(monitor, 1000), 0u);
    CGate* gate = GateOf(monitor);
    CDeviceCheck* check = CheckOf(monitor);
    ASSERT_NE(check, nullptr);
    ASSERT_EQ(gate->GetLockCount(), 1u);

    ASSERT_EQ(check->RequestDeviceCheck(kCheckAll, false, false), 1);
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return gate->GetLockCount() == 0; }));
    // Another client takes the port meanwhile and keeps it.
    ASSERT_EQ(Qvx_Lock(other, 2000), 0u);
    ASSERT_TRUE(qvxtest::WaitUntil([] { return !EventsOf(kStatusLockLost).empty(); }, 30000));
    const uint32_t one = 1;
    EXPECT_EQ(EventsOf(kStatusLockLost).front(),
              std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&one),
                                   reinterpret_cast<const uint8_t*>(&one) + 4));
    EXPECT_EQ(gate->GetLockCount(), 0u);
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return !check->IsRunning(); }));
    const auto lines = qvxtest::ReadTraceLines(gScratch);
    EXPECT_TRUE(qvxtest::HasLineContaining(lines, ",NeedInfoEnd,Lock failed("));
    EXPECT_TRUE(qvxtest::HasLineContaining(lines, ",Lock lost,1"));
    EXPECT_EQ(Qvx_Unlock(other), 0u);
}

// The check switches the readiness bypass on for its own dialogues and puts the application's
// value back afterwards, whichever it was.
TEST_F(DeviceCheckEngineTest, TheCheckPutsTheApplicationsBypassBack) {
    qvxtest::ScopedTimeScale scale(10);
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40II"}));
    const std::u16string name =
        qvxtest::LocalName(qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress())));
    const uint64_t handle = OpenDriverWithDatabase(name);
    CDeviceCheck* check = CheckOf(handle);
    ASSERT_NE(check, nullptr);
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 1 && !check->IsRunning(); }, 30000));
    for (uint32_t application : {2u, 0u}) {
        SCOPED_TRACE(application);
        // The device goes away; the application sets its bypass meanwhile, and the device's return
        // runs the check again.
        ASSERT_EQ(emulator.Control("power off").substr(0, 2), "ok");
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 5; }, 30000));
        ASSERT_EQ(Qvx_Ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &application, 4, nullptr, 0, nullptr), 0u);
        const uint64_t expected = application == 2 ? 1 : 0;
        ASSERT_EQ(BypassOf(handle), expected);
        const uint32_t runs = check->GetRunCount();
        const size_t offline = TraceLinesContaining(",CheckOffline,Check,Offline");
        ASSERT_EQ(emulator.Control("power on").substr(0, 2), "ok");
        ASSERT_TRUE(qvxtest::WaitUntil(
            [&] { return check->GetRunCount() > runs && !check->IsRunning() && Readiness(handle) == 1; },
            30000));
        // The offline check ran, with the bypass on for its dialogue.
        EXPECT_GT(TraceLinesContaining(",CheckOffline,Check,Offline"), offline);
        EXPECT_EQ(BypassOf(handle), expected);
    }
}
