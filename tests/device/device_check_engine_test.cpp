// The device check engine inside the process, with the real companions: the service opens network
// ports whose device is a TCP peer of the test or qvx-emulator, and the check is reached through
// its gate. These tests drive what an application cannot reach on purpose: a request in the gap
// where the check thread ends, a sharing run that cannot take the application's lock back, and
// the readiness bypass of the application across the check's own use of it; and the faults a
// check must live through: a silent device, a model database that cannot be read, a device that
// answers only some queries or answers garbage, a printer killed mid-check, power off at any
// moment. Each ends in a published readiness, and the device's return brings readiness 1.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/dispatcher_binding.h"
#include "control/input_output_control.h"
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
#include "platform/thread.h"
#include "port/port_info.h"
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

// The sockets of the fake device: Winsock on Windows, where a socket is a handle of its own.
#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
int CloseSocket(Socket s) {
    return closesocket(s);
}
int PollSockets(WSAPOLLFD* fds, size_t count, int timeoutMs) {
    return WSAPoll(fds, ULONG(count), timeoutMs);
}
using PollEntry = WSAPOLLFD;
#else
using Socket = int;
const Socket kNoSocket = -1;
int CloseSocket(Socket s) {
    return close(s);
}
int PollSockets(pollfd* fds, size_t count, int timeoutMs) {
    return poll(fds, nfds_t(count), timeoutMs);
}
using PollEntry = pollfd;
#endif

// A device that answers whatever it receives with bytes that mean nothing in particular: fragments
// of reply headers, lone status bytes and zeros.
class GarbageDevice {
  public:
    GarbageDevice() {
#if defined(_WIN32)
        WSADATA data;
        winsockStarted_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener_, 8);
#if defined(_WIN32)
        int length = sizeof(address);
#else
        socklen_t length = sizeof(address);
#endif
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~GarbageDevice() {
        Stop();
    }
    uint16_t Port() const {
        return port_;
    }
    size_t Answers() const {
        return answers_;
    }
    // Closes the listener and every connection.
    void Stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        if (listener_ != kNoSocket)
            CloseSocket(listener_);
        listener_ = kNoSocket;
#if defined(_WIN32)
        if (winsockStarted_)
            WSACleanup();
        winsockStarted_ = false;
#endif
    }

  private:
    void Serve() {
        static const uint8_t kGarbage[] = {0x37, 0xFF, 0x5F, 0x3D, 0x00, 0x14, 0x08, 0x37, 0x70,
                                           0x91, 0x16, 0x00, 0x3B, 0x5F, 0x00, 0x1D, 0x28};
        std::vector<Socket> clients;
        size_t offset = 0;
        while (running_) {
            std::vector<PollEntry> fds{{listener_, POLLIN, 0}};
            for (Socket c : clients)
                fds.push_back({c, POLLIN, 0});
            if (PollSockets(fds.data(), fds.size(), 20) <= 0)
                continue;
            const size_t polled = clients.size();
            if (fds[0].revents & POLLIN) {
                const Socket c = accept(listener_, nullptr, nullptr);
                if (c != kNoSocket)
                    clients.push_back(c);
            }
            for (size_t i = polled; i-- > 0;) {
                if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[4096];
                const int n = int(recv(clients[i], buffer, sizeof(buffer), 0));
                if (n <= 0) {
                    CloseSocket(clients[i]);
                    clients.erase(clients.begin() + long(i));
                    continue;
                }
                // A few bytes of garbage for each chunk, from a running position in the pattern.
                char answer[5];
                for (char& b : answer)
                    b = char(kGarbage[offset++ % sizeof(kGarbage)]);
                (void)!send(clients[i], answer, sizeof(answer), 0);
                ++answers_;
            }
        }
        for (Socket c : clients)
            CloseSocket(c);
    }

    Socket listener_ = kNoSocket;
    bool winsockStarted_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<size_t> answers_{0};
    std::thread thread_;
};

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
    static bool HasProperty(uint64_t handle, const char16_t* key) {
        std::shared_ptr<CPortControl> instance = FindInstance(handle);
        CPortInfo* info = instance && instance->GetHolder() ? instance->GetHolder()->GetPortInfo() : nullptr;
        if (info == nullptr)
            return false;
        // Text or bytes, whichever the key holds.
        QvxChar text[kMaxPath] = {};
        uint32_t length = kMaxPath;
        uint8_t bytes[520] = {};
        uint32_t size = sizeof(bytes);
        QvxChar valueName[kMaxPath];
        return info->GetStringProperty(nullptr, key, &length, text) == 0 ||
               info->GetBinaryProperty(nullptr, key, &size, bytes, valueName) == 0;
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

// A check thread that does not end within Close's wait is abandoned, and what it uses stays alive
// through its own references until it returns: the check, its instance (holder, managers, gate)
// and the dispatcher. Under AddressSanitizer a use of anything freed at Close fails here.
TEST_F(DeviceCheckEngineTest, ACheckThreadThatCloseAbandonsKeepsWhatItUsesUntilItReturns) {
    qvxtest::ScopedTimeScale scale(20);
    qvxtest::TcpPeer peer;
    // A customer display port: its check ends at once ("not need").
    const std::u16string device =
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(peer.Port())), 2);
    const uint64_t handle = Open(u"pipe://VJ/" + device, QVX_CLIENT_DRIVER);
    CDeviceCheck* check = CheckOf(handle);
    ASSERT_NE(check, nullptr);
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return check->GetRunCount() >= 1 && !check->IsRunning(); }));
    const std::weak_ptr<CPortControl> instance = FindInstance(handle);
    const std::weak_ptr<CInputOutputControl> dispatcher = CurrentDispatcher();
    ASSERT_FALSE(dispatcher.expired());
    const uint32_t abandonedBefore = AbandonedThreadCount();
    const size_t forcedBefore = TraceLinesContaining(",CDeviceCheck::Exit,TerminateThread");

    CDeviceCheck::SetStopDecidedHook(&HoldAfterStopDecision);
    gRelease = false;
    gHeld = false;
    gHoldArmed = true;
    ASSERT_EQ(check->RequestDeviceCheck(kCheckAll, false, false), 1);
    ASSERT_TRUE(qvxtest::WaitUntil([] { return gHeld.load(); }));
    const qvxtest::ScaledStopwatch watch;
    EXPECT_EQ(Qvx_Close(handle), 0u);
    // Close waited the check's stop wait (15 s) and no longer.
    EXPECT_LE(watch.ElapsedMs(), qvxtest::UpperBoundMs(15000));
    EXPECT_EQ(TraceLinesContaining(",CDeviceCheck::Exit,TerminateThread"), forcedBefore + 1);
    EXPECT_EQ(AbandonedThreadCount(), abandonedBefore + 1);
    EXPECT_FALSE(FindInstance(handle));
    EXPECT_FALSE(instance.expired()) << "the abandoned thread holds its instance";
    // The handle was the process's only one: its Close gave the dispatcher's last use back.
    EXPECT_EQ(DispatcherUseCount(), 0u);
    EXPECT_FALSE(dispatcher.expired()) << "the abandoned thread holds the dispatcher";

    gRelease = true;
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return instance.expired() && dispatcher.expired(); }));
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return AbandonedThreadCount() == abandonedBefore; }));
}

// Entry points of the service that the check's callbacks call, held while armed: the notify of
// the answer to another client's request for status data (event 0x10002, "need data"), and the
// power read after a connection notice (event 0x10003).
std::atomic<bool> gEntryArmed{false};
std::atomic<bool> gEntryHeld{false};
std::atomic<bool> gEntryRelease{false};
SvtNotifyFn gRealNotify = nullptr;
SvtGetPropertyFn gRealGetProperty = nullptr;

void HoldIfArmed() {
    if (!gEntryArmed.exchange(false))
        return;
    gEntryHeld = true;
    qvxtest::WaitUntil([] { return gEntryRelease.load(); }, 60000);
}

uint32_t HeldNotify(uint64_t port, uint32_t count, const uint32_t* values) {
    HoldIfArmed();
    return gRealNotify(port, count, values);
}

uint32_t HeldGetProperty(uint64_t port, uint32_t id, uint64_t* value) {
    if (id == kSvtPropertyPower)
        HoldIfArmed();
    return gRealGetProperty(port, id, value);
}

// A callback of the check that is still running when Close gives up waiting for it (its
// UnRegisterCallback waits 5000 ms, the stopped registry abandons its delivery) must find the
// check, and the holder, binding and managers of its instance, alive until it returns. Under
// AddressSanitizer a use of anything freed at Close fails here.
TEST_F(DeviceCheckEngineTest, ACheckCallbackThatOutlivesCloseKeepsItsCheckAndInstanceUntilItReturns) {
    qvxtest::ScopedTimeScale scale(20);
    qvxtest::TcpPeer peer;
    // Replaced before the handles' threads start, given back after they have all ended.
    gRealNotify = gServiceApi.SVT_Notify;
    gRealGetProperty = gServiceApi.SVT_GetProperty;
    ASSERT_NE(gRealNotify, nullptr);
    ASSERT_NE(gRealGetProperty, nullptr);
    gServiceApi.SVT_Notify = &HeldNotify;
    gServiceApi.SVT_GetProperty = &HeldGetProperty;
    struct Restore {
        ~Restore() {
            gEntryArmed = false;
            gEntryRelease = true;
            gServiceApi.SVT_Notify = gRealNotify;
            gServiceApi.SVT_GetProperty = gRealGetProperty;
        }
    } restore;
    const uint32_t needData[2] = {100, 0};
    const uint32_t connected[1] = {1};
    const struct {
        const char* name;
        uint32_t kind;
        const uint32_t* data;
        uint32_t size;
    } cases[] = {
        {"status data asked for, the answer blocks in the notify", 0x10002, needData, sizeof needData},
        {"connected, the power read blocks", 0x10003, connected, sizeof connected},
    };
    // A customer display port: its check ends at once ("not need").
    const std::u16string device =
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(peer.Port())), 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gEntryArmed = false;
        gEntryHeld = false;
        gEntryRelease = false;
        const uint64_t handle = Open(u"pipe://VJ/" + device, QVX_CLIENT_DRIVER);
        CDeviceCheck* check = CheckOf(handle);
        ASSERT_NE(check, nullptr);
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return check->GetRunCount() >= 1 && !check->IsRunning(); }));
        const std::weak_ptr<CDeviceCheck> checkAlive = check->weak_from_this();
        const std::weak_ptr<CPortControl> instanceAlive = FindInstance(handle);
        ASSERT_FALSE(checkAlive.expired());
        const uint32_t abandonedBefore = AbandonedThreadCount();

        gEntryArmed = true;
        std::shared_ptr<CInputOutputControl> dispatcher = CurrentDispatcher();
        std::thread delivering([&] { dispatcher->DispatchEvent(c.kind, c.data, c.size, handle, nullptr); });
        ASSERT_TRUE(qvxtest::WaitUntil([] { return gEntryHeld.load(); }));

        EXPECT_EQ(Qvx_Close(handle), 0u);
        delivering.join();  // the delivery gave up on the callback when Close stopped the registry
        dispatcher.reset();
        handles_.clear();
        EXPECT_EQ(AbandonedThreadCount(), abandonedBefore + 1);
        EXPECT_FALSE(FindInstance(handle));
        EXPECT_FALSE(checkAlive.expired()) << "the running callback holds its check";
        EXPECT_FALSE(instanceAlive.expired()) << "the running callback holds its instance";

        gEntryRelease = true;
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return checkAlive.expired() && instanceAlive.expired(); }));
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return AbandonedThreadCount() == abandonedBefore; }));
    }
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

// A device that stays silent gets the check's recovery and no readiness 1; once it answers again,
// the check's own retries bring the port to readiness 1 without anyone asking.
TEST_F(DeviceCheckEngineTest, ASilentDeviceThatAnswersAgainReachesReadinessOne) {
    qvxtest::ScopedTimeScale scale(20);
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40II"}));
    ASSERT_EQ(emulator.Control("mute on").substr(0, 2), "ok");
    const uint64_t handle = OpenDriverWithDatabase(
        qvxtest::LocalName(qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress()))));
    ASSERT_TRUE(qvxtest::WaitUntil([] { return TraceLinesContaining(" Recover") > 0; }));
    EXPECT_NE(Readiness(handle), 1u);
    ASSERT_EQ(emulator.Control("mute off").substr(0, 2), "ok");
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 1; }, 30000)) << Readiness(handle);
}

// Without a model database the check cannot identify the model: readiness 5, the trace says so,
// and the check tries again at its pace (not as fast as the device answers). Once the database can
// be read, the next try reaches readiness 1.
TEST_F(DeviceCheckEngineTest, AModelDatabaseThatCannotBeReadEndsInReadinessFiveAndRecovers) {
    qvxtest::ScopedTimeScale scale(20);
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40II"}));
    const uint64_t handle =
        Open(qvxtest::LocalName(qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress()))),
             QVX_CLIENT_DRIVER);
    CDeviceCheck* check = CheckOf(handle);
    ASSERT_NE(check, nullptr);
    ASSERT_TRUE(qvxtest::WaitUntil(
        [&] { return Readiness(handle) == 5 && TraceLinesContaining(",CheckDeviceName,not open XML") > 0; }));
    const uint32_t runs = check->GetRunCount();
    const qvxtest::ScaledStopwatch watch;
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return watch.ElapsedMs() >= 20000; }, 30000));
    // A failed run pauses 5 s before the next one.
    EXPECT_LE(check->GetRunCount() - runs, watch.ElapsedMs() / 5000 + 1);
    EXPECT_EQ(Readiness(handle), 5u);
    FindInstance(handle)->GetHolder()->GetIdentify()->SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 1; }, 30000)) << Readiness(handle);
}

// A device that answers only some of the check's queries: the unanswered ones leave their
// properties unwritten, and the port still becomes ready.
TEST_F(DeviceCheckEngineTest, ADeviceThatAnswersOnlySomeQueriesStillBecomesReady) {
    qvxtest::ScopedTimeScale scale(20);
    // QK-T40III by identity, but without the information queries that the model database lists
    // for it (type information, fonts, compression, resolution).
    const std::string data = gScratch + "/partial-model";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/models.xml")
        << "<Models><Device ModelID=\"40\" ModelName=\"QK-T40III\" id=\"T40III\">"
           "<PowerOnNotice Type=\"MSW\"/><MemorySwitch n1=\"00000001\"/>"
           "</Device></Models>";
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--data", data}));
    const uint64_t handle = OpenDriverWithDatabase(
        qvxtest::LocalName(qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress()))));
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 1; }, 30000)) << Readiness(handle);
    EXPECT_GE(TraceLinesContaining(",GetDeviceInfo,Check,GetMulti"), 1u);
    EXPECT_FALSE(HasProperty(handle, u"/Id.FontInformation"));
    EXPECT_FALSE(HasProperty(handle, u"Port.Resolution"));
    EXPECT_FALSE(HasProperty(handle, u"/Id.TypeInformation"));
    EXPECT_TRUE(HasProperty(handle, u"/Id.ModelName"));
}

// A device that answers garbage: the run ends in a published readiness other than 1, Close stays
// prompt, and when a real printer takes the device's place the reconnect brings readiness 1.
TEST_F(DeviceCheckEngineTest, ADeviceThatAnswersGarbageEndsNotReadyAndARealOneRecovers) {
    qvxtest::ScopedTimeScale scale(20);
    auto garbage = std::make_unique<GarbageDevice>();
    const uint16_t port = garbage->Port();
    const std::u16string name =
        qvxtest::LocalName(qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(port))));
    const uint64_t handle = OpenDriverWithDatabase(name);
    CDeviceCheck* check = CheckOf(handle);
    ASSERT_NE(check, nullptr);
    // The first run has ended: whatever the garbage made of it (an unknown model on the generic
    // entry, or a failed step), its readiness is published.
    ASSERT_TRUE(qvxtest::WaitUntil(
        [&] {
            return TraceLinesContaining(",DeviceCheckThread,Prepare Device Using,at [QK : ") >= 3 &&
                   (check->GetRunCount() >= 2 || !check->IsRunning());
        },
        30000));
    EXPECT_GT(garbage->Answers(), 0u);
    // What the garbage set off may already have started a second run, which publishes 3
    // (preparing) until it ends: 3 stands only while a run is in progress.
    const bool runningBefore = check->IsRunning();
    const uint32_t readiness = Readiness(handle);
    if (readiness == 3)
        EXPECT_TRUE(runningBefore || check->IsRunning()) << "readiness 3 with no check running";
    else
        EXPECT_TRUE(readiness == 1 || readiness == 4 || readiness == 5) << readiness;
    garbage.reset();
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 5; }, 30000)) << Readiness(handle);
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40II", "--listen", "127.0.0.1:" + std::to_string(port)}));
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 1 && !check->IsRunning(); }, 30000))
        << Readiness(handle);
    EXPECT_GE(TraceLinesContaining(",CheckDeviceName,Check,DeviceName,40,QK-T40II"), 1u);
}

// The printer killed in the middle of a check (here: while its memory switch is written): the
// port becomes unavailable (5), the trace says why, and a printer on the same address brings it
// back to readiness 1.
TEST_F(DeviceCheckEngineTest, APrinterKilledMidCheckEndsUnavailableAndComesBack) {
    qvxtest::ScopedTimeScale scale(20);
    auto emulator = std::make_unique<EmulatorProcess>();
    ASSERT_TRUE(emulator->Start({"--model", "QK-R30"}));
    const int port = emulator->DevicePort();
    const uint64_t handle = OpenDriverWithDatabase(
        qvxtest::LocalName(qvxtest::AddPort(4, qvxtest::ToWide(emulator->DeviceAddress()))));
    ASSERT_TRUE(
        qvxtest::WaitUntil([] { return TraceLinesContaining(",DeviceSetting,Check,WriteMSW") > 0; }, 30000));
    emulator->Terminate(SIGKILL);
    emulator.reset();
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 5; }, 30000)) << Readiness(handle);
    EXPECT_GE(TraceLinesContaining("power off"), 1u);
    EmulatorProcess again;
    ASSERT_TRUE(again.Start({"--model", "QK-R30", "--listen", "127.0.0.1:" + std::to_string(port)}));
    EXPECT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 1; }, 30000)) << Readiness(handle);
}

// Power off at several moments of a check: each time the port becomes unavailable, and power on
// brings it to readiness 1.
TEST_F(DeviceCheckEngineTest, PowerOffAtAnyMomentOfTheCheckEndsUnavailableAndPowerOnRecovers) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Start({"--model", "QK-T40III"}));
    const uint64_t handle = OpenDriverWithDatabase(
        qvxtest::LocalName(qvxtest::AddPort(4, qvxtest::ToWide(emulator.DeviceAddress()))));
    ASSERT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 1; }, 30000));
    CDeviceCheck* check = CheckOf(handle);
    ASSERT_NE(check, nullptr);
    for (int delayMs : {0, 5, 20, 50, 90, 130}) {
        SCOPED_TRACE(delayMs);
        ASSERT_EQ(emulator.Control("power off").substr(0, 2), "ok");
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 5; }, 30000)) << Readiness(handle);
        const uint32_t runs = check->GetRunCount();
        ASSERT_EQ(emulator.Control("power on").substr(0, 2), "ok");
        // The check starts again on the power-on; cut it at delayMs into the run.
        ASSERT_TRUE(qvxtest::WaitUntil([&] { return check->GetRunCount() > runs; }, 30000));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_EQ(emulator.Control("power off").substr(0, 2), "ok");
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 5; }, 30000)) << Readiness(handle);
        ASSERT_EQ(emulator.Control("power on").substr(0, 2), "ok");
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return Readiness(handle) == 1 && !check->IsRunning(); }, 30000))
            << Readiness(handle);
    }
}
