// The out-of-memory loop: a client's whole conversation with the built library (Open, Ioctl,
// RegisterCallback, Lock, SendReceive, Unlock, Close against a TCP peer as the printer) is run
// again and again, each time with the Nth allocation, event creation or thread start of the
// library failing, for N = 1, 2, ... until the conversation passes fewer than N such points.
// Every call must answer with a result code of the library (no exception, no crash), nothing may
// leak, and the next conversation without a fault must succeed in full.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/library_loader.h"
#include "interface/port_registration.h"
#include "interface/test_support.h"
#include "support/fault_seam.h"
#include "support/timing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using qvxtest::Fault;
using qvxtest::FaultSeam;

std::string gScratch;
qvxtest::QuorvexLibrary gLibrary;
std::u16string gPortName;

// Every code an export may answer with.
const std::set<uint32_t> kResultCodes = {
    QVX_OK,
    QVX_E_INVALID_HANDLE,
    QVX_E_NOT_AVAILABLE,
    QVX_E_INVALID_PARAMETER,
    QVX_E_UNSUPPORTED,
    QVX_E_SERVICE_FAILED,
    QVX_E_NO_RESOURCES,
    QVX_E_BUFFER_TOO_SMALL,
    QVX_E_NO_VALUE,
    QVX_E_INSUFFICIENT_BUFFER,
    QVX_E_SEND_BUSY,
    QVX_E_NO_SUCH_JOB,
    QVX_E_NOT_LOCKED,
    QVX_E_PORT_IN_USE,
    QVX_E_LOCK_FAILED,
    QVX_E_SERVICE_STATE,
    QVX_E_DEVICE_ERROR,
    QVX_E_SEND_REFUSED,
    QVX_E_OFFLINE,
    QVX_E_READY_TIMEOUT,
    QVX_E_FAILURE,
};

// A printer on loopback that answers the real-time status request (10h 04h 01h) with one status
// byte, 16h, each time it reads one, and sends an automatic status block when asked to.
class AnsweringPeer {
  public:
    AnsweringPeer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener_, 8);
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~AnsweringPeer() {
        running_ = false;
        thread_.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }
    // The next round of the peer's loop sends an automatic status block to every client.
    void SendStatusBack() { statusBackDue_ = true; }

  private:
    void Serve() {
        std::vector<int> clients;
        std::vector<std::vector<uint8_t>> pending;
        while (running_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int c : clients)
                fds.push_back({c, POLLIN, 0});
            if (statusBackDue_.exchange(false)) {
                const uint8_t asb[4] = {0x14, 0x00, 0x00, 0x00};
                for (int c : clients)
                    (void)!write(c, asb, sizeof asb);
            }
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            const size_t polled = clients.size();  // a client accepted now is looked at next time
            if (fds[0].revents & POLLIN) {
                int c = accept(listener_, nullptr, nullptr);
                if (c >= 0) {
                    clients.push_back(c);
                    pending.emplace_back();
                }
            }
            for (size_t i = polled; i-- > 0;) {
                if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                uint8_t buffer[4096];
                ssize_t n = read(clients[i], buffer, sizeof(buffer));
                if (n <= 0) {
                    close(clients[i]);
                    clients.erase(clients.begin() + i);
                    pending.erase(pending.begin() + i);
                    continue;
                }
                std::vector<uint8_t>& seen = pending[i];
                seen.insert(seen.end(), buffer, buffer + n);
                for (size_t at = 0; at + 3 <= seen.size(); ++at) {
                    if (seen[at] == 0x10 && seen[at + 1] == 0x04 && seen[at + 2] == 0x01) {
                        const uint8_t status = 0x16;
                        (void)!write(clients[i], &status, 1);
                        seen.erase(seen.begin(), seen.begin() + at + 3);
                        at = size_t(-1);
                    }
                }
            }
        }
        for (int c : clients)
            close(c);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<bool> statusBackDue_{false};
    std::thread thread_;
};

AnsweringPeer* gPeer = nullptr;

uint32_t LatestValue(QvxHandle handle, uint32_t code) {
    uint32_t value = 0;
    uint64_t returned = 0;
    return gLibrary.Ioctl(handle, code, nullptr, 0, &value, 4, &returned) == QVX_OK ? value : 0;
}

// A customer display client of the same device, open for the whole loop. The conversation's
// status monitor runs its device check by asking the other clients of the device for their status:
// this one answers with the device's status, so the check ends in its first round instead of
// polling ten rounds of five seconds for a client that is not there. It runs in a process of its
// own (this executable with kPartnerPortVariable naming the port): the faults of the loop are the
// conversation's, and the partner's threads are neither failed nor counted nor leak-checked here.
const char kPartnerPortVariable[] = "QVX_OOM_PARTNER_PORT";

// The partner process: opens the port, says "ready" once its own check has ended ready (the test
// sends status blocks meanwhile), and closes when its standard input ends.
int RunPartnerProcess(const char* port) {
    if (!gLibrary.Load())
        return 3;
    std::u16string name;
    for (const char* c = port; *c != 0; ++c)
        name.push_back(char16_t(*c));
    QvxHandle handle = 0;
    if (gLibrary.Open(name.c_str(), &handle, QVX_CLIENT_DISPLAY) != QVX_OK)
        return 4;
    const bool ready = qvxtest::WaitUntil(
        [&] {
            return LatestValue(handle, QVX_IOCTL_GET_AUTO_STATUS) != 0 &&
                   LatestValue(handle, QVX_IOCTL_GET_READINESS) == 1;
        },
        30000);
    std::printf(ready ? "ready\n" : "not ready\n");
    std::fflush(stdout);
    char ignored = 0;
    while (read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    return gLibrary.Close(handle) == QVX_OK && ready ? 0 : 5;
}

const int gPartnerProcess = [] {
    if (const char* port = std::getenv(kPartnerPortVariable))
        std::_Exit(RunPartnerProcess(port));
    return 0;
}();

struct PartnerProcess {
    pid_t pid = -1;
    int input = -1;   // the partner's standard input: closing it ends the partner
    int output = -1;  // its standard output

    bool Start(const std::u16string& port) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
            return false;
        setenv(kPartnerPortVariable, std::string(port.begin(), port.end()).c_str(), 1);
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            close(toChild[0]);
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);
            execl(self, self, static_cast<char*>(nullptr));
            _exit(127);
        }
        unsetenv(kPartnerPortVariable);
        close(toChild[0]);
        close(fromChild[1]);
        input = toChild[1];
        output = fromChild[0];
        return pid > 0;
    }
    // The partner's first line, sending a status block to the device's clients while it waits.
    std::string WaitForLine(AnsweringPeer* peer) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{output, POLLIN, 0};
            if (poll(&fd, 1, 20) <= 0) {
                peer->SendStatusBack();
                continue;
            }
            char c = 0;
            if (read(output, &c, 1) <= 0 || c == '\n')
                break;
            line.push_back(c);
        }
        return line;
    }
    int Stop() {
        if (input >= 0)
            close(input);
        if (output >= 0)
            close(output);
        input = output = -1;
        int status = -1;
        if (pid > 0)
            waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};
PartnerProcess gPartner;

class LibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // The library's waits of seconds (thread start retries, stop waits) last milliseconds; a
        // reply that a fault lost is given up after kReplyWaitMs, 200 real milliseconds.
        gScratch = qvxtest::PrepareScratchEnvironment("oom", "200");
        unsetenv("QUORVEX_TRACE_FILE");  // the lines are still made, only not kept
        ASSERT_TRUE(gLibrary.Load()) << dlerror();
        gPeer = new AnsweringPeer;
        const std::u16string device =
            qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(gPeer->Port())));
        ASSERT_FALSE(device.empty());
        gPortName = qvxtest::LocalName(device);
        // The partner knows the device's status once a status block reached it, and its own check
        // then ends ready: a quiet partner before the loop starts.
        ASSERT_TRUE(gPartner.Start(gPortName));
        ASSERT_EQ(gPartner.WaitForLine(gPeer), "ready");
        ASSERT_TRUE(FaultSeam::LimitToModuleOf(reinterpret_cast<const void*>(gLibrary.Open)));
    }
    void TearDown() override {
        FaultSeam::Disarm();
        EXPECT_EQ(gPartner.Stop(), 0);
        delete gPeer;
    }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// The application's callback for the status byte's event.
std::atomic<int> gDelivered{0};
uint32_t CountDelivery(uint64_t, uint32_t kind, const void* data, uint32_t size) {
    if (kind == 0x50007 && size == 1 && static_cast<const uint8_t*>(data)[0] == 0x04)
        gDelivered++;
    return 0;
}

// One conversation: what each call answered, the call during which the armed fault fired, and
// the first call that let an exception out.
struct Conversation {
    std::vector<std::pair<const char*, uint32_t>> results;
    std::string firedIn;
    std::string escaped;

    static constexpr size_t kCalls = 8;  // the seven calls and the delivery to the callback
    bool AllSucceeded() const {
        for (const auto& [call, result] : results)
            if (result != QVX_OK)
                return false;
        return escaped.empty() && results.size() == kCalls;
    }
    // The call during which the fault fired answered success, but a later one failed: the
    // failure was not absorbed, only hidden.
    bool HidFailure() const {
        bool fired = false;
        for (const auto& [call, result] : results) {
            if (fired && result != QVX_OK)
                return true;
            if (call == firedIn) {
                if (result != QVX_OK)
                    return false;
                fired = true;
            }
        }
        return fired && results.size() != kCalls;
    }
    std::string Describe() const {
        std::ostringstream out;
        for (const auto& [call, result] : results)
            out << call << "=" << std::hex << result << " ";
        if (!firedIn.empty())
            out << "(fault in " << firedIn << ") ";
        if (!escaped.empty())
            out << "exception out of " << escaped;
        return out.str();
    }
};

constexpr uint32_t kEscaped = 0xFFFFFFFFu;
constexpr uint32_t kReplyWaitMs = 40000;  // scaled

template <typename Call>
uint32_t Guarded(Conversation* conversation, const char* name, Call call) {
    uint32_t result = kEscaped;
    try {
        result = call();
    } catch (...) {
        if (conversation->escaped.empty())
            conversation->escaped = name;
    }
    conversation->results.push_back({name, result});
    if (conversation->firedIn.empty() && FaultSeam::Fired())
        conversation->firedIn = name;
    return result;
}

Conversation Converse() {
    Conversation c;
    gDelivered = 0;
    QvxHandle handle = 0;
    if (Guarded(&c, "Open", [&] { return gLibrary.Open(gPortName.c_str(), &handle, 1); }) != QVX_OK)
        return c;
    // Readiness waits off: the request goes out whatever the device check would say.
    uint32_t bypass = 2;
    Guarded(&c, "Ioctl", [&] {
        return gLibrary.Ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &bypass, 4, nullptr, 0, nullptr);
    });
    const uint32_t registered = Guarded(
        &c, "RegisterCallback", [&] { return gLibrary.RegisterCallback(handle, 0x50007, CountDelivery, 0); });
    const uint32_t locked = Guarded(&c, "Lock", [&] { return gLibrary.Lock(handle, kReplyWaitMs); });
    const uint8_t request[] = {0x10, 0x04, 0x01};
    uint8_t reply[8] = {};
    uint64_t written = 0, received = 0;
    const uint32_t sent = Guarded(&c, "SendReceive", [&] {
        uint32_t result = gLibrary.SendReceive(handle, request, sizeof request, &written, 0x50007,
                                               kReplyWaitMs, reply, sizeof reply, &received);
        // Success means the status byte came back, converted.
        return result == QVX_OK && (written != 3 || received != 1 || reply[0] != 0x04) ? kEscaped - 1
                                                                                       : result;
    });
    if (registered == QVX_OK && sent == QVX_OK) {
        Guarded(&c, "Delivered", [&] {
            return qvxtest::WaitUntil([] { return gDelivered.load() > 0; }, qvxtest::kLoadAllowanceRealMs)
                       ? QVX_OK
                       : QVX_E_NO_VALUE;
        });
    }
    if (locked == QVX_OK)
        Guarded(&c, "Unlock", [&] { return gLibrary.Unlock(handle); });
    if (Guarded(&c, "Close", [&] { return gLibrary.Close(handle); }) != QVX_OK) {
        // A Close that failed leaves the handle unusable; the next Close must still answer.
        gLibrary.Close(handle);
    }
    return c;
}

// The kernel ids of the threads of this process.
std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

bool NoLeaks() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

struct LoopCase {
    const char* name;
    Fault fault;
    // Counted on the library's own threads too. The Nth point then depends on how the threads
    // interleave, and a fault may show in a later call than the one it fired in.
    bool everyThread = false;
};

class OutOfMemoryLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(OutOfMemoryLoop, EveryFailureGivesAResultCodeLeaksNothingAndTheNextRunSucceeds) {
    const LoopCase& c = GetParam();
    const Conversation clean = Converse();
    ASSERT_TRUE(clean.AllSucceeded()) << clean.Describe();
    ASSERT_TRUE(NoLeaks());
    // Every handle is closed after each conversation: no thread of the library outlives the loop.
    std::set<std::string> before;
    ASSERT_TRUE(qvxtest::WaitUntil([&] {
        before = ThreadIds();
        return before.size() <= 2;  // the test's own and the peer's
    })) << before.size()
        << " threads before the loop";

    constexpr uint64_t kMostPoints = 20000;
    uint64_t points = 0;
    for (uint64_t n = 1; n <= kMostPoints; ++n) {
        FaultSeam::Arm(c.fault, n, c.everyThread);
        const Conversation faulted = Converse();
        FaultSeam::Disarm();
        if (!FaultSeam::Fired())
            break;  // the conversation passes fewer than n points
        points = n;
        // QVX_OOM_VERBOSE lists every conversation (with QVX_FAULT_BACKTRACE, where each fault fired).
        if (std::getenv("QVX_OOM_VERBOSE") != nullptr)
            std::printf("%llu: %s\n", static_cast<unsigned long long>(n), faulted.Describe().c_str());
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n) + ": " + faulted.Describe());
        EXPECT_TRUE(faulted.escaped.empty());
        if (!c.everyThread) {
            EXPECT_FALSE(faulted.HidFailure()) << "the call in which the fault fired answered success";
        }
        for (const auto& [call, result] : faulted.results)
            EXPECT_EQ(kResultCodes.count(result), 1u) << call << " " << std::hex << result;
        // A fault that the library absorbed leaves the conversation whole; otherwise the library
        // must still work.
        if (!faulted.AllSucceeded()) {
            const Conversation after = Converse();
            EXPECT_TRUE(after.AllSucceeded()) << "after: " << after.Describe();
        }
        // Nor a thread: every one that the conversation started has ended.
        EXPECT_TRUE(qvxtest::WaitUntil([&] { return ThreadIds().size() <= before.size(); }))
            << ThreadIds().size() - before.size() << " threads more than before";
        EXPECT_TRUE(NoLeaks());
        if (::testing::Test::HasFailure())
            break;  // one broken point at a time: the report stays readable
    }
    std::set<std::string> after;
    EXPECT_TRUE(qvxtest::WaitUntil([&] {
        after = ThreadIds();
        return after.size() <= before.size();
    })) << after.size() - before.size()
        << " threads more than before the loop";
    EXPECT_GT(points, 0u) << "the conversation passed no " << c.name << " point of the library";
    EXPECT_LT(points, kMostPoints);
    std::printf("%s: %llu points\n", c.name, static_cast<unsigned long long>(points));
}

INSTANTIATE_TEST_SUITE_P(Faults, OutOfMemoryLoop,
                         ::testing::Values(LoopCase{"Allocation", Fault::kAllocation},
                                           LoopCase{"NothrowAllocation", Fault::kNothrowAllocation},
                                           LoopCase{"EventCreation", Fault::kEventCreation},
                                           LoopCase{"ThreadStart", Fault::kThreadStart},
                                           LoopCase{"EventCreationOnAnyThread", Fault::kEventCreation, true},
                                           LoopCase{"ThreadStartOnAnyThread", Fault::kThreadStart, true},
                                           LoopCase{"NothrowAllocationOnAnyThread", Fault::kNothrowAllocation,
                                                    true},
                                           LoopCase{"AllocationOnAnyThread", Fault::kAllocation, true}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

}  // namespace
