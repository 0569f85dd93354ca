// The service's entry points under allocation failure: their callers are C, so an allocation that
// fails inside one must come back as a result code of the service, never as an exception through
// the boundary, and must leave nothing half done behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service_fixture.h"
#include "support/fault_seam.h"

namespace {

using namespace svt;
using qvxtest::Fault;
using qvxtest::FaultSeam;

// A printer on loopback that takes every connection and reads whatever comes.
class DrainingPeer {
  public:
    DrainingPeer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(listener_, 16) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~DrainingPeer() {
        running_ = false;
        thread_.join();
        close(listener_);
    }
    bool Listening() const { return port_ != 0; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void Serve() {
        std::vector<int> clients;
        while (running_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int c : clients)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            for (size_t i = clients.size(); i-- > 0;) {
                if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                char buffer[512];
                if (read(clients[i], buffer, sizeof buffer) <= 0) {
                    close(clients[i]);
                    clients.erase(clients.begin() + long(i));
                }
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    clients.push_back(c);
            }
        }
        for (int c : clients)
            close(c);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Every code the service answers with.
const std::set<uint32_t> kServiceResults = {
    kOk,
    kResultNotAvailable,
    kResultNotConnected,
    kResultInvalidParameter,
    kResultNotLocked,
    kResultTimeout,
    kResultOutOfMemory,
    kResultUnsupported,
    kResultLockedByOther,
    kResultUnlockBusy,
    kResultCancelled,
    kResultInvalidHandle,
};

// Whether a device of this process still runs: each one has its notice socket in the lock folder
// ("<device>.<pid>-<n>.peer") until it is destroyed, which follows its stop at once.
bool DeviceOfThisProcessRuns() {
    const std::string mark = "." + std::to_string(getpid()) + "-";
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ServiceTestScratch(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.find(mark) != std::string::npos && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".peer") == 0)
            return true;
    }
    return false;
}

// Whether another process could take the device's port lock now: the lock file is flocked by the
// service while one of its clients holds the lock or sends without it. A descriptor of its own
// stands for the other process (flock locks belong to the open file, not to the process).
bool ProcessLockFree(const std::u16string& device) {
    std::string name;
    for (char16_t c : device) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
            c == u'-')
            name += char(c);
        else
            return false;  // the store's names need no escaping
    }
    name += ".lock";
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ServiceTestScratch(), error)) {
        if (entry.path().filename() != name)
            continue;
        const int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            close(fd);  // gives the lock back, if it was taken
        return free;
    }
    return false;
}

class ServiceFaultTest : public ServiceTest {
  protected:
    using Results = std::vector<std::pair<const char*, uint32_t>>;

    // A client's whole conversation with the service, through every entry point that does more
    // than answer a constant, from SVT_Initialize to SVT_Terminate.
    Results Converse(const std::u16string& device) {
        Results results;
        auto note = [&](const char* entry, uint32_t result) { results.emplace_back(entry, result); };
        uint64_t handle = 0;
        uint32_t sent = 0;
        uint64_t value = 0;
        const uint32_t notice[2] = {1, 7};
        note("SVT_Initialize", svt.Initialize());
        note("SVT_Open", svt.Open(u"", device.c_str(), u"XRN", 1, &handle));
        note("SVT_RegisterCallback(1)",
             svt.RegisterCallback(kKindDevice, handle, Recorder::Callback, &first));
        note("SVT_RegisterCallback(2)",
             svt.RegisterCallback(kKindClients, handle, Recorder::Callback, &second));
        note("SVT_RegisterCallback(3)", svt.RegisterCallback(kKindPortConfig, 0, Recorder::Callback, &third));
        const uint32_t locked = svt.Lock(handle, 1000);
        note("SVT_Lock", locked);
        const uint32_t read = svt.GetProperty(handle, kPropLockConfirmed, &value);
        note("SVT_GetProperty", read);
        // A Lock that answers a failure does not hold the lock.
        if (read == kOk) {
            EXPECT_EQ(value, locked == kOk ? 1u : 0u) << "SVT_Lock answered " << std::hex << locked;
        }
        note("SVT_Send", svt.Send(handle, 0, 1, 1000, 3, "abc", &sent));
        note("SVT_ResumeSending", svt.ResumeSending(handle));
        note("SVT_SetProperty", svt.SetProperty(handle, 3, kPropCheckVerdict, 2));
        note("SVT_Notify", svt.Notify(handle, 2, notice));
        note("SVT_Unlock", svt.Unlock(handle));
        note("SVT_Send(unlocked)", svt.Send(handle, 0, 2, 1000, 3, "def", &sent));
        // Whatever the sends answered, neither holds the lock between processes any more.
        EXPECT_TRUE(ProcessLockFree(device)) << "after the sends";
        note("SVT_CancelOperation", svt.CancelOperation(handle, 3, 2));
        note("SVT_ResetDevice", svt.ResetDevice(handle, 2));
        note("SVT_ExtendFunction", svt.ExtendFunction(handle, 3, 4, 0, 0, nullptr, 0, nullptr));
        note("SVT_GetCapability", svt.GetCapability(handle, kCapConnectionType, &value));
        note("SVT_UnRegisterCallback(3)", svt.UnRegisterCallback(kKindPortConfig, 0));
        note("SVT_UnRegisterCallback(1)", svt.UnRegisterCallback(kKindDevice, handle));
        note("SVT_Close", svt.Close(handle));
        note("SVT_Terminate", svt.Terminate());
        return results;
    }

    // The service as a new client finds it: nothing initialized, no device running, no watch of
    // the port store, and a conversation that passes in full.
    void ExpectCleanService(const std::u16string& device, uint64_t n) {
        EXPECT_EQ(svt.Terminate(), kResultNotAvailable) << "use count left above 0, allocation " << n;
        // Both end on threads of their own, soon after Terminate returned; neither starts again.
        uint64_t watching = 1;
        bool deviceRuns = true;
        for (int spins = 0; spins < 5000 && (watching != 0 || deviceRuns); ++spins) {
            EXPECT_EQ(svt.GetCapability(0, kCapPortConfigWatch, &watching), kOk);
            deviceRuns = DeviceOfThisProcessRuns();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_FALSE(deviceRuns) << "a device still runs, allocation " << n;
        EXPECT_EQ(watching, 0u) << "the port store is still watched, allocation " << n;
        for (const auto& [entry, result] : Converse(device))
            EXPECT_EQ(result, kOk) << entry << " after allocation " << n;
    }
};

// The Nth allocation of the service's own code on this thread fails, for N = 1, 2, ... until the
// conversation passes fewer than N: every entry answers with one of the service's codes and
// throws nothing, and the service is whole again afterwards.
TEST_F(ServiceFaultTest, AnAllocationThatFailsInsideAnEntryIsAResultCode) {
    DrainingPeer peer;
    ASSERT_TRUE(peer.Listening());
    const std::u16string device = AddNetworkPort(peer.Address());
    ASSERT_EQ(svt.Terminate(), kOk);  // the conversation initializes the service itself
    ASSERT_TRUE(FaultSeam::LimitToModuleOf(reinterpret_cast<const void*>(svt.Open)));
    for (const auto& [entry, result] : Converse(device))
        ASSERT_EQ(result, kOk) << entry;

    uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        FaultSeam::Arm(Fault::kAllocation, n);
        Results results;
        bool threw = false;
        try {
            results = Converse(device);
        } catch (...) {
            threw = true;
        }
        const bool fired = FaultSeam::Fired();
        FaultSeam::Disarm();
        ASSERT_FALSE(threw) << "an exception left an entry point, allocation " << n;
        if (!fired)
            break;
        for (const auto& [entry, result] : results)
            EXPECT_EQ(kServiceResults.count(result), 1u) << entry << " answered " << std::hex << result;
        ExpectCleanService(device, n);
        if (HasFailure())
            break;
    }
    EXPECT_GT(n, 10u) << "the conversation passed too few allocations to fail";
    ASSERT_EQ(svt.Initialize(), kOk);  // for the fixture's own Terminate
}

}  // namespace
