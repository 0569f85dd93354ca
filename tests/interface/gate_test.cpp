// The lock gate on real ports: the service companion opens network ports whose device is a TCP
// peer of the test, the port store companion keeps their settings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "control/dispatcher_binding.h"
#include "control/input_output_control.h"
#include "guard_page.h"
#include "interface/dispatcher_slot.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "interface/port_registration.h"
#include "interface/process_attach.h"
#include "interface/test_support.h"
#include "platform/clock.h"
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
        gScratch = qvxtest::PrepareScratchEnvironment("gate", nullptr);
        InstallDispatcherLink(DispatcherBinding());
        ASSERT_TRUE(ProcessAttach(nullptr));
    }
    void TearDown() override { ProcessDetach(nullptr); }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

struct Event {
    uint32_t kind;
    std::vector<uint8_t> data;
};
std::mutex gEventMutex;
std::vector<Event> gEvents;

uint32_t RecordEvent(uint64_t, uint32_t kind, const void* data, uint32_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> hold(gEventMutex);
    gEvents.push_back({kind, bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{}});
    return 0;
}

class GateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> hold(gEventMutex);
        gEvents.clear();
    }
    void TearDown() override {
        for (uint64_t h : handles_)
            Qvx_Close(h);
    }
    std::u16string NetworkPort() {
        return qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(peer_.Port())));
    }
    // The driver's user interface by default: it runs no device check, so what these tests see of
    // the port is the gate's own doing.
    uint64_t Open(const std::u16string& name, int32_t clientKind = 2) {
        uint64_t handle = 0;
        EXPECT_EQ(Qvx_Open(name.c_str(), &handle, clientKind), 0u);
        if (handle != 0)
            handles_.push_back(handle);
        return handle;
    }
    static CGate* GateOf(uint64_t handle) {
        auto instance = FindInstance(handle);
        return instance ? instance->GetGate() : nullptr;
    }
    static uint64_t ServicePortOf(uint64_t handle) {
        auto instance = FindInstance(handle);
        CSVTIF* binding = instance && instance->GetHolder() ? instance->GetHolder()->GetBinding() : nullptr;
        return binding != nullptr ? binding->GetPortHandle() : 0;
    }
    void Close(uint64_t handle) {
        EXPECT_EQ(Qvx_Close(handle), 0u);
        handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
    }
    qvxtest::ScopedTimeScale scale_{20};
    qvxtest::TcpPeer peer_;
    std::vector<uint64_t> handles_;
};

}  // namespace

TEST_F(GateTest, OpenLockUnlockClose) {
    const std::u16string device = NetworkPort();
    const uint64_t handle = Open(qvxtest::LocalName(device));
    CGate* gate = GateOf(handle);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->GetState(), CGate::kStateOpen);
    EXPECT_NE(ServicePortOf(handle), 0u);
    EXPECT_EQ(Qvx_Lock(handle, 1000), 0u);
    EXPECT_EQ(gate->GetLockCount(), 1u);
    EXPECT_EQ(Qvx_Unlock(handle), 0u);
    EXPECT_EQ(gate->GetLockCount(), 0u);
    EXPECT_EQ(gate->GetState(), CGate::kStateOpen);
    Close(handle);
    EXPECT_EQ(FindInstance(handle), nullptr);
    EXPECT_EQ(Qvx_Close(handle), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(Qvx_Lock(handle, 0), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(Qvx_Unlock(handle), QVX_E_INVALID_HANDLE);
}

TEST_F(GateTest, TwoLocksNeedTwoUnlocks) {
    const std::u16string device = NetworkPort();
    const uint64_t owner = Open(qvxtest::LocalName(device));
    const uint64_t other = Open(qvxtest::LocalName(device));
    ASSERT_EQ(Qvx_Lock(owner, 1000), 0u);
    ASSERT_EQ(Qvx_Lock(owner, 1000), 0u);
    EXPECT_EQ(GateOf(owner)->GetLockCount(), 2u);
    EXPECT_EQ(Qvx_Unlock(owner), 0u);
    EXPECT_EQ(GateOf(owner)->GetLockCount(), 1u);
    // Refused at once by the service: the caller still waits out its timeout (at most 2000 ms).
    // A clock slow enough that the bound tells 2000 ms from the whole timeout on a loaded machine.
    qvxtest::ScopedTimeScale scale(2.5);
    for (uint32_t timeout : {300u, 5000u}) {
        qvxtest::ScaledStopwatch watch;
        EXPECT_EQ(Qvx_Lock(other, timeout), QVX_E_PORT_IN_USE);
        const uint32_t elapsed = watch.ElapsedMs();
        EXPECT_GE(elapsed, std::min(timeout, 2000u) - 50);
        EXPECT_LT(elapsed, qvxtest::UpperBoundMs(std::min(timeout, 2000u)));
        EXPECT_LT(qvxtest::UpperBoundMs(2000), 5000u);
    }
    EXPECT_EQ(Qvx_Unlock(owner), 0u);
    EXPECT_EQ(Qvx_Lock(other, 1000), 0u);
    EXPECT_EQ(Qvx_Unlock(other), 0u);
}

TEST_F(GateTest, PortWithoutDeviceNameWaitsForConfiguration) {
    const uint64_t handle = Open(u"tcp://127.0.0.1");
    CGate* gate = GateOf(handle);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->GetState(), CGate::kStateAwaitingConfiguration);
    EXPECT_EQ(ServicePortOf(handle), 0u);
    EXPECT_TRUE(CurrentDispatcher()->GetStatusWatcher().IsWatching(handle));
    EXPECT_EQ(Qvx_Lock(handle, 100), 0u);
    EXPECT_EQ(gate->GetLockCount(), 0u);
    EXPECT_EQ(Qvx_Unlock(handle), 0u);
    auto dispatcher = CurrentDispatcher();
    Close(handle);
    EXPECT_FALSE(dispatcher->GetStatusWatcher().IsWatching(handle));
}

TEST_F(GateTest, DeviceTypeOfAnotherFamilyRefusesThePrinter) {
    const std::u16string device =
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(peer_.Port())), 2);
    qvxtest::SetPortNumber(device, u"Port.XRN5Registering", 0);
    uint64_t handle = 1234;
    const uint64_t next = PeekNextHandle();
    EXPECT_EQ(Qvx_Open(qvxtest::LocalName(device).c_str(), &handle, 0), QVX_E_FAILURE);
    EXPECT_EQ(handle, 1234u);
    EXPECT_EQ(PeekNextHandle(), next + 1);
    EXPECT_EQ(FindInstance(next), nullptr);
}

TEST_F(GateTest, MonitoringOffReleasesAndReopensThePort) {
    const std::u16string device = NetworkPort();
    qvxtest::SetPortNumber(device, u"Control.MonitoringStatus", 0);
    const std::u16string name = qvxtest::LocalName(device);
    ASSERT_EQ(Qvx_SelectFeature(name.c_str(), 1), 0u);
    const uint64_t handle = Open(name);
    CGate* gate = GateOf(handle);
    EXPECT_EQ(gate->GetState(), CGate::kStateReleased);
    EXPECT_EQ(ServicePortOf(handle), 0u);
    for (uint32_t kind : {0x40002u, 0x60001u, 0x50001u, 0x50002u})
        ASSERT_EQ(Qvx_RegisterCallback(handle, kind, RecordEvent, 0), 0u);

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Qvx_Lock(handle, 1000), 0u);
        EXPECT_NE(ServicePortOf(handle), 0u);
        ASSERT_TRUE(gate->WaitForReopen(5000));
        EXPECT_EQ(gate->GetState(), CGate::kStateOpen);
        {
            std::lock_guard<std::mutex> hold(gEventMutex);
            gEvents.clear();
        }
        EXPECT_EQ(Qvx_Unlock(handle), 0u);
        EXPECT_EQ(gate->GetState(), CGate::kStateReleased);
        EXPECT_EQ(ServicePortOf(handle), 0u);
        std::lock_guard<std::mutex> hold(gEventMutex);
        ASSERT_GE(gEvents.size(), 4u);
        const std::vector<Event> last(gEvents.end() - 4, gEvents.end());
        const std::pair<uint32_t, std::vector<uint8_t>> expected[] = {
            {0x40002, {1, 0, 0, 0}}, {0x60001, {0, 0, 0, 0}}, {0x50001, {0, 0, 0, 0}}, {0x50002, {0, 0}}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(last[i].kind, expected[i].first) << round << "," << i;
            EXPECT_EQ(last[i].data, expected[i].second) << round << "," << i;
        }
    }
    Qvx_SelectFeature(name.c_str(), 0);
}

TEST_F(GateTest, CloseRightAfterAReopeningLockJoinsItsThread) {
    const std::u16string device = NetworkPort();
    qvxtest::SetPortNumber(device, u"Control.MonitoringStatus", 0);
    const std::u16string name = qvxtest::LocalName(device);
    Qvx_SelectFeature(name.c_str(), 1);
    for (int i = 0; i < 5; ++i) {
        uint64_t handle = 0;
        ASSERT_EQ(Qvx_Open(name.c_str(), &handle, 1), 0u);
        ASSERT_EQ(Qvx_Lock(handle, 1000), 0u);
        // The re-open's AfterOpen of a status client waits for a whole sharing run of the device
        // check (ten rounds of five seconds with nobody to answer); Close tells the check to stop
        // first, so it does not wait for that run.
        const uint32_t start = qvx::GetTickCount();
        EXPECT_EQ(Qvx_Close(handle), 0u);
        EXPECT_LT(qvx::GetTickCount() - start, 10000u);
    }
    Qvx_SelectFeature(name.c_str(), 0);
}

TEST_F(GateTest, ReopenWithoutPowerWaitsTheNetworkTimeAndGivesUp) {
    struct Case {
        uint32_t countPing;  // 0 = the default
        uint32_t expectedWait;
    };
    for (const Case& c : {Case{0, 18500}, Case{1, 6500}}) {
        qvxtest::TcpPeer silent;
        const uint16_t port = silent.Port();
        silent.Stop();  // nothing listens: the device is off
        const std::u16string device =
            qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(port)));
        qvxtest::SetPortNumber(device, u"Control.MonitoringStatus", 0);
        if (c.countPing != 0)
            qvxtest::SetPortNumber(device, u"/CountPing", c.countPing);
        const std::u16string name = qvxtest::LocalName(device);
        Qvx_SelectFeature(name.c_str(), 1);
        // A status client: the power wait after the re-open is skipped for the driver's UI only.
        const uint64_t handle = Open(name, 1);
        ASSERT_EQ(GateOf(handle)->GetState(), CGate::kStateReleased);
        qvxtest::ScaledStopwatch watch;
        EXPECT_EQ(Qvx_Lock(handle, 1000), QVX_E_LOCK_FAILED);
        const uint32_t elapsed = watch.ElapsedMs();
        EXPECT_GE(elapsed, c.expectedWait - 500);
        EXPECT_LT(elapsed, qvxtest::UpperBoundMs(c.expectedWait, 3000));
        EXPECT_EQ(GateOf(handle)->GetState(), CGate::kStateReleased);
        EXPECT_EQ(ServicePortOf(handle), 0u);
        const auto lines = qvxtest::ReadTraceLines(gScratch);
        EXPECT_TRUE(qvxtest::HasLineContaining(
            lines, "--,,,CGate::Lock,Power status is not ON after SVT_Open (timeout:" +
                       std::to_string(c.expectedWait) + ")"));
        EXPECT_TRUE(qvxtest::HasLineContaining(lines, "--,,,CGate::Lock,Power status didn't change to ON"));
        Qvx_SelectFeature(name.c_str(), 0);
    }
}

TEST_F(GateTest, FailedBluetoothReopensWaitLongerEachTime) {
    const std::u16string device = qvxtest::AddPort(5, u"00:11:22:33:44:55");
    qvxtest::SetPortNumber(device, u"Control.MonitoringStatus", 0);
    const std::u16string name = qvxtest::LocalName(device);
    Qvx_SelectFeature(name.c_str(), 1);
    const uint64_t handle = Open(name);
    CGate* gate = GateOf(handle);
    ASSERT_EQ(gate->GetState(), CGate::kStateReleased);
    for (uint32_t expected : {3000u, 5000u, 7000u, 9000u, 9000u}) {
        qvxtest::ScaledStopwatch watch;
        EXPECT_NE(Qvx_Lock(handle, 100), 0u);
        const uint32_t elapsed = watch.ElapsedMs();
        EXPECT_GE(elapsed, expected);
        EXPECT_LT(elapsed, qvxtest::UpperBoundMs(expected, 1500));
        // The wait of the next failure, exactly: the time bound above is loose at this scale.
        EXPECT_EQ(gate->GetReconnectDelay(), std::min(expected + 2000, 9000u));
    }
    // The same port reachable over the network: the re-open succeeds and the delay starts over.
    qvxtest::SetPortNumber(device, u"/PortType", 4);
    CPortInfo info(nullptr);
    info.SetStringProperty(name.c_str(), u"/PortName",
                           qvxtest::ToWide("127.0.0.1:" + std::to_string(peer_.Port())).c_str());
    EXPECT_EQ(Qvx_Lock(handle, 1000), 0u);
    EXPECT_EQ(gate->GetReconnectDelay(), 3000u);
    EXPECT_TRUE(gate->WaitForReopen(5000));
    EXPECT_EQ(Qvx_Unlock(handle), 0u);
    Qvx_SelectFeature(name.c_str(), 0);
}

TEST_F(GateTest, ConcurrentLocksAndUnlocksKeepTheCountExact) {
    const std::u16string device = NetworkPort();
    const uint64_t handle = Open(qvxtest::LocalName(device));
    CGate* gate = GateOf(handle);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::atomic<uint32_t> maxSeen{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                if (Qvx_Lock(handle, 2000) != 0)
                    failures++;
                uint32_t seen = gate->GetLockCount();
                uint32_t previous = maxSeen.load();
                while (seen > previous && !maxSeen.compare_exchange_weak(previous, seen)) {
                }
                if (Qvx_Unlock(handle) != 0)
                    failures++;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(gate->GetLockCount(), 0u);
    EXPECT_GE(maxSeen.load(), 1u);
    EXPECT_LE(maxSeen.load(), 6u);
}

TEST_F(GateTest, RefreshFollowsAChangedMonitoringSetting) {
    const std::u16string device = NetworkPort();
    const std::u16string name = qvxtest::LocalName(device);
    qvxtest::SetPortNumber(device, u"Control.MonitoringStatus", 1);
    Qvx_SelectFeature(name.c_str(), 1);
    const uint64_t follower = Open(name);
    Qvx_SelectFeature(name.c_str(), 0);
    const uint64_t bystander = Open(name);
    CGate* gate = GateOf(follower);
    ASSERT_EQ(gate->GetState(), CGate::kStateOpen);
    EXPECT_EQ(gate->GetFollowMonitoring(), 1u);
    EXPECT_EQ(GateOf(bystander)->GetFollowMonitoring(), 0u);

    // Monitoring switched off: the follower gives the port back, the other instance keeps it.
    qvxtest::SetPortNumber(device, u"Control.MonitoringStatus", 0);
    EXPECT_EQ(Qvx_Ioctl(bystander, QVX_IOCTL_REFRESH_PORT, device.c_str(), (device.size() + 1) * 2, nullptr,
                        0, nullptr),
              0u);
    EXPECT_EQ(gate->GetState(), CGate::kStateReleased);
    EXPECT_EQ(ServicePortOf(follower), 0u);
    EXPECT_EQ(GateOf(bystander)->GetState(), CGate::kStateOpen);

    // And on again: the follower opens the port once more.
    qvxtest::SetPortNumber(device, u"Control.MonitoringStatus", 1);
    EXPECT_EQ(Qvx_Ioctl(bystander, QVX_IOCTL_REFRESH_PORT, device.c_str(), (device.size() + 1) * 2, nullptr,
                        0, nullptr),
              0u);
    EXPECT_EQ(gate->GetState(), CGate::kStateOpen);
    EXPECT_NE(ServicePortOf(follower), 0u);
    EXPECT_EQ(Qvx_Lock(follower, 1000), 0u);
    EXPECT_EQ(Qvx_Unlock(follower), 0u);
}

// The gate alone, on a holder of its own: every state and the operations refused in each.
TEST_F(GateTest, StatesFollowOpenReleaseReopenAndClose) {
    const std::u16string device = NetworkPort();
    CInstanceList holder;
    holder.GetPortInfo()->SetPortName(qvxtest::LocalName(device).c_str());
    CGate gate;
    EXPECT_EQ(gate.Lock(100), QVX_E_NOT_AVAILABLE);  // no holder yet
    gate.Attach(&holder);
    EXPECT_EQ(gate.GetState(), CGate::kStateClosed);
    EXPECT_EQ(gate.Lock(100), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(gate.Unlock(), QVX_E_INVALID_HANDLE);

    ASSERT_EQ(gate.Open(u"", device.c_str(), 1, 1), 0u);
    EXPECT_EQ(gate.GetState(), CGate::kStateOpen);
    EXPECT_NE(holder.GetBinding()->GetPortHandle(), 0u);

    EXPECT_EQ(gate.ReleasePort(), 0u);
    EXPECT_EQ(gate.GetState(), CGate::kStateReleased);
    EXPECT_EQ(holder.GetBinding()->GetPortHandle(), 0u);
    EXPECT_EQ(gate.Unlock(), QVX_E_INVALID_HANDLE);

    EXPECT_EQ(gate.Lock(1000), 0u);  // opens the port again
    EXPECT_NE(holder.GetBinding()->GetPortHandle(), 0u);
    ASSERT_TRUE(gate.WaitForReopen(5000));
    EXPECT_EQ(gate.GetState(), CGate::kStateOpen);
    EXPECT_EQ(gate.Unlock(), 0u);
    EXPECT_EQ(gate.GetState(), CGate::kStateOpen);  // monitoring is on: the port stays open

    EXPECT_EQ(gate.Close(), 0u);
    EXPECT_EQ(gate.GetState(), CGate::kStateClosed);
    EXPECT_EQ(holder.GetBinding()->GetPortHandle(), 0u);
    EXPECT_EQ(gate.Lock(100), QVX_E_INVALID_HANDLE);
}

namespace {

std::atomic<uint32_t> gNestedUnlockResult{0};

uint32_t UnlockAgainFromCallback(uint64_t handle, uint32_t, const void*, uint32_t) {
    gNestedUnlockResult = Qvx_Unlock(handle);
    return 0;
}

}  // namespace

TEST_F(GateTest, CallbackOfTheIdlePortMayCallTheGate) {
    const std::u16string device = NetworkPort();
    qvxtest::SetPortNumber(device, u"Control.MonitoringStatus", 0);
    const std::u16string name = qvxtest::LocalName(device);
    Qvx_SelectFeature(name.c_str(), 1);
    const uint64_t handle = Open(name);
    Qvx_SelectFeature(name.c_str(), 0);
    ASSERT_EQ(Qvx_RegisterCallback(handle, 0x50002, UnlockAgainFromCallback, handle), 0u);
    ASSERT_EQ(Qvx_Lock(handle, 1000), 0u);
    EXPECT_EQ(Qvx_Unlock(handle), 0u);                     // would wait forever for its own callback
    EXPECT_EQ(gNestedUnlockResult.load(), QVX_E_FAILURE);  // the port was already given back
}

namespace {

SvtGetPropertyFn gRealGetProperty = nullptr;

// A service whose lock is never confirmed; every other property is the real one.
uint32_t NeverConfirmed(uint64_t port, uint32_t id, uint64_t* value) {
    if (id == kSvtPropertyLockConfirmed) {
        *value = 0;
        return 0;
    }
    return gRealGetProperty(port, id, value);
}

SvtUnlockFn gRealUnlock = nullptr;

// A service that takes a few milliseconds to give a lock back. The Lock pauses for what is left of
// its timeout, nothing when the timeout was used up to the millisecond: with the unlock taking
// time, the wait always ends past it, never on it by the chance of the clock's readings.
uint32_t SlowUnlock(uint64_t port) {
    qvx::Sleep(5);
    return gRealUnlock(port);
}

}  // namespace

TEST_F(GateTest, UnconfirmedLockReturnsAfterTheTimeoutAndTwoSecondsMore) {
    const uint64_t handle = Open(qvxtest::LocalName(NetworkPort()));
    gRealGetProperty = gServiceApi.SVT_GetProperty;
    gServiceApi.SVT_GetProperty = NeverConfirmed;
    gRealUnlock = gServiceApi.SVT_Unlock;
    gServiceApi.SVT_Unlock = SlowUnlock;
    uint32_t result = 0, elapsed = 0, bound = 0;
    {
        // Slow enough that the bound tells one extra wait of 2000 ms from two on a loaded machine.
        qvxtest::ScopedTimeScale scale(1.5);
        bound = qvxtest::UpperBoundMs(3000);
        qvxtest::ScaledStopwatch watch;
        result = Qvx_Lock(handle, 1000);
        elapsed = watch.ElapsedMs();
    }
    gServiceApi.SVT_GetProperty = gRealGetProperty;
    gServiceApi.SVT_Unlock = gRealUnlock;
    EXPECT_EQ(result, QVX_E_LOCK_FAILED);
    EXPECT_GE(elapsed, 3000u);
    EXPECT_LT(elapsed, bound);
    EXPECT_LT(bound, 5000u);
    EXPECT_EQ(GateOf(handle)->GetLockCount(), 0u);
    // The service lock was given back: the next Lock succeeds.
    EXPECT_EQ(Qvx_Lock(handle, 1000), 0u);
    EXPECT_EQ(Qvx_Unlock(handle), 0u);
}

namespace {

uint32_t RefuseToClose(uint64_t) {
    return 0x80000001;
}

}  // namespace

TEST_F(GateTest, HandleWhosePortCannotBeClosedStaysButIsUnusable) {
    const uint64_t handle = Open(qvxtest::LocalName(NetworkPort()));
    handles_.clear();
    const uint64_t servicePort = ServicePortOf(handle);
    const SvtCloseFn realClose = gServiceApi.SVT_Close;
    gServiceApi.SVT_Close = RefuseToClose;
    EXPECT_EQ(Qvx_Close(handle), QVX_E_FAILURE);
    EXPECT_NE(FindInstance(handle), nullptr);
    EXPECT_EQ(Qvx_Close(handle), QVX_E_FAILURE);
    EXPECT_EQ(Qvx_Lock(handle, 100), QVX_E_LOCK_FAILED);
    EXPECT_EQ(Qvx_Unlock(handle), QVX_E_FAILURE);
    gServiceApi.SVT_Close = realClose;
    // What a later Close cannot do any more goes by hand: the service port, its service reference,
    // the registration and the dispatcher use.
    EXPECT_EQ(realClose(servicePort), 0u);
    TerminateService();
    UnregisterInstance(handle);
    ReleaseDispatcherUse();
}

namespace {

SvtCloseFn gRealClose = nullptr;
Handle gCloseEntered = kNullHandle;
Handle gCloseRelease = kNullHandle;
std::atomic<int> gCloseCalls{0};

// The first close of the service port hangs until the test lets it go; later ones are the real one.
uint32_t FirstCloseHangs(uint64_t port) {
    if (gCloseCalls.fetch_add(1) == 0) {
        SetEvent(gCloseEntered);
        WaitForSingleObject(gCloseRelease, 20000);
    }
    return gRealClose(port);
}

}  // namespace

TEST_F(GateTest, SecondCloseOfAHandleBeingClosedGivesNothingBackTwice) {
    const std::u16string name = qvxtest::LocalName(NetworkPort());
    const uint64_t closing = Open(name);
    const uint64_t staying = Open(name);
    handles_.erase(std::find(handles_.begin(), handles_.end(), closing));
    const uint32_t usesBefore = DispatcherUseCount();
    gCloseEntered = CreateEvent(false);
    gCloseRelease = CreateEvent(false);
    gCloseCalls = 0;
    gRealClose = gServiceApi.SVT_Close;
    gServiceApi.SVT_Close = FirstCloseHangs;
    uint32_t first = 0;
    std::thread closer([&] { first = Qvx_Close(closing); });
    ASSERT_EQ(WaitForSingleObject(gCloseEntered, 10000), kWaitObject0);
    const uint32_t second = Qvx_Close(closing);
    SetEvent(gCloseRelease);
    closer.join();
    gServiceApi.SVT_Close = gRealClose;
    CloseHandle(gCloseEntered);
    CloseHandle(gCloseRelease);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, QVX_E_FAILURE);
    EXPECT_EQ(gCloseCalls.load(), 1);
    EXPECT_EQ(FindInstance(closing), nullptr);
    // The other handle keeps its use of the dispatcher and goes on working.
    EXPECT_EQ(DispatcherUseCount(), usesBefore - 1);
    EXPECT_EQ(Qvx_Lock(staying, 1000), 0u);
    EXPECT_EQ(Qvx_Unlock(staying), 0u);
}

// A name of 259 characters that is not terminated and ends where the caller's memory does: Open
// refuses it (too long) without reading one character past it, also for its trace line. 258
// characters fit, 259 do not.
TEST(OpenNameTest, UnterminatedNameAtAnUnreadablePageIsRefused) {
    const struct {
        size_t length;
        uint32_t result;
    } cases[] = {{259, QVX_E_INVALID_PARAMETER}, {260, QVX_E_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        qvxtest::GuardedText name(c.length, u'x');
        ASSERT_NE(name.get(), nullptr);
        uint64_t handle = 0;
        EXPECT_EQ(Qvx_Open(name.get(), &handle, 0), c.result) << c.length;
        EXPECT_EQ(handle, 0u) << c.length;
        EXPECT_EQ(Qvx_SelectFeature(name.get(), 1), c.result) << c.length;
    }
}
