// SendReceive through a real port: the service companion opens and locks a network port whose
// device is a TCP peer of the test. Where a test needs a transfer that blocks, or a device that
// answers, the service's send and cancel entry points are replaced for the duration of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "control/dispatcher_binding.h"
#include "control/input_output_control.h"
#include "device/send_event.h"
#include "interface/dispatcher_slot.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "interface/port_registration.h"
#include "interface/process_attach.h"
#include "interface/test_support.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "quorvex/quorvex.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"
#include "support/timing.h"

using namespace qvx;

namespace {

qvxtest::TcpPeer* gPeer = nullptr;
std::u16string gDevice;

// Runs once around all tests of the program, so they share one peer and one port. A test must
// therefore set back what it changes on the port or rely on SetUp of the fixture.
class ServiceEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        qvxtest::PrepareScratchEnvironment("control", nullptr);
        // The link to the dispatcher is installed before the attach, so that it is in place when
        // the library starts.
        InstallDispatcherLink(DispatcherBinding());
        ASSERT_TRUE(ProcessAttach(nullptr));
        gPeer = new qvxtest::TcpPeer;
        // The peer chooses its TCP port, so the address is put together only after the peer
        // exists.
        gDevice = qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(gPeer->Port())));
        ASSERT_FALSE(gDevice.empty());
    }
    void TearDown() override {
        delete gPeer;
        ProcessDetach(nullptr);
    }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object and deletes it, so nothing here may do so.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// ---- a device that the test scripts ----

enum class SendMode { kReal, kBlockUntilCancelled, kAllSentThenBlock, kAnswer, kFailAtOnce };
struct Answer {
    uint32_t kind;
    std::vector<uint8_t> data;
};

// Atomic because the test thread sets it while a transfer may read it on another thread.
std::atomic<SendMode> gMode{SendMode::kReal};
// Not guarded: a test fills the list before it starts the transfer that reads it.
std::vector<Answer> gAnswers;
// Set by OpenLocked, so scripted answers go to the handle opened last.
uint64_t gAnswerHandle = 0;
Handle gCancelled = kNullHandle;
// What ScriptedSend returns when it blocks until cancelled or fails at once; the other modes
// ignore it.
std::atomic<uint32_t> gSendResult{0};
SvtSendFn gRealSend = nullptr;
SvtCancelOperationFn gRealCancel = nullptr;

// Stands in for the service's send and plays the part that gMode names. The scripted modes ignore
// the timeout they are given, so ending an overlong transfer is left to the library, through the
// cancel entry point.
uint32_t ScriptedSend(uint64_t port, uint32_t sendMode, uint32_t id, uint32_t timeout, uint32_t length,
                      const void* data, uint32_t* sent) {
    switch (gMode.load()) {
        case SendMode::kReal:
            return gRealSend(port, sendMode, id, timeout, length, data, sent);
        case SendMode::kBlockUntilCancelled:
            // The limit of 600000 ms only keeps a cancel that never comes from blocking forever.
            // The test timings are far shorter.
            WaitForSingleObject(gCancelled, 600000);
            *sent = 0;
            return gSendResult.load();
        case SendMode::kFailAtOnce:
            *sent = 0;
            return gSendResult.load();
        case SendMode::kAllSentThenBlock:
            *sent = length;
            // The count is already stored when the call blocks, so the transfer runs into its
            // timeout with every byte reported as sent.
            WaitForSingleObject(gCancelled, 600000);
            return 0;
        case SendMode::kAnswer:
            *sent = length;
            // The answers are dispatched from inside the send, before it returns, so a reply can
            // arrive while the transfer still counts as running. The receiver must be ready for it
            // by then.
            for (const Answer& answer : gAnswers) {
                if (auto dispatcher = CurrentDispatcher())
                    dispatcher->DispatchEvent(answer.kind, answer.data.data(), uint32_t(answer.data.size()),
                                              gAnswerHandle, nullptr);
            }
            return 0;
    }
    return 0;
}

// Wakes a blocked ScriptedSend first and then passes the cancel on, so that real transfers are
// still cancelled. Without a real entry point it reports success.
uint32_t ScriptedCancel(uint64_t port, uint32_t kind, uint32_t id) {
    SetEvent(gCancelled);
    return gRealCancel != nullptr ? gRealCancel(port, kind, id) : 0;
}

class SendReceiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The event must exist before the entry points are replaced, because both replacements use
        // it.
        gCancelled = CreateEvent(false);
        gRealSend = gServiceApi.SVT_Send;
        gRealCancel = gServiceApi.SVT_CancelOperation;
        gServiceApi.SVT_Send = ScriptedSend;
        gServiceApi.SVT_CancelOperation = ScriptedCancel;
        gMode = SendMode::kReal;
        gSendResult = 0;
        gAnswers.clear();
        // The port outlives each test, so values written by an earlier one are set back to 0 here.
        qvxtest::SetPortNumber(gDevice, u"/Port.Preparing", 0);
        qvxtest::SetPortNumber(gDevice, u"/Control.TimeoutPrinting", 0);
    }
    void TearDown() override {
        // Handles are closed while the replacements and the event still exist: a close may have to
        // cancel a transfer that is blocked on that event.
        for (uint64_t h : handles_)
            Qvx_Close(h);
        gServiceApi.SVT_Send = gRealSend;
        gServiceApi.SVT_CancelOperation = gRealCancel;
        CloseHandle(gCancelled);
    }
    // Opens the test port, notes the handle for TearDown and optionally takes the port lock.
    // Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    uint64_t OpenLocked(int32_t clientKind, bool bypassReadiness, bool lock = true) {
        uint64_t handle = 0;
        EXPECT_EQ(Qvx_Open(qvxtest::LocalName(gDevice).c_str(), &handle, clientKind), 0u);
        handles_.push_back(handle);
        // The printer driver's device check would talk to this peer, which answers nothing and
        // blocks transfers on demand, and would share the port lock and the send engine with the
        // transfers under test: these tests are about the transfer, so the check ends first.
        if (std::shared_ptr<CPortControl> instance = FindInstance(handle)) {
            if (CGate* gate = instance->GetGate())
                gate->StopDeviceCheck();
        }
        if (lock) {
            EXPECT_EQ(Qvx_Lock(handle, 2000), 0u);
        }
        // 2 lets a transfer go out without waiting for readiness, and 1 keeps that wait, which the
        // two readiness tests need.
        uint32_t bypass = bypassReadiness ? 2 : 1;
        EXPECT_EQ(Qvx_Ioctl(handle, 0x60060005, &bypass, 4, nullptr, 0, nullptr), 0u);
        gAnswerHandle = handle;
        return handle;
    }
    // Duration of one SendReceive in the library's (scaled) milliseconds.
    uint32_t Timed(uint64_t handle, uint64_t length, uint32_t timeout, uint32_t* result, uint64_t* written,
                   uint32_t kind = 0, void* reply = nullptr, uint64_t replySize = 0,
                   uint64_t* received = nullptr) {
        std::vector<uint8_t> data(size_t(length), 0x41);
        // The difference is unsigned, so it stays right if the tick counter wraps during the call.
        // The call's own result goes out through the pointer.
        const uint32_t start = qvx::GetTickCount();
        *result =
            Qvx_SendReceive(handle, data.data(), length, written, kind, timeout, reply, replySize, received);
        return qvx::GetTickCount() - start;
    }
    // Library time runs 20 times as fast, so a timeout of 1000 ms takes about 50 ms of real time.
    // As a member it holds from before SetUp until after TearDown.
    qvxtest::ScopedTimeScale scale_{20};
    std::vector<uint64_t> handles_;
};

}  // namespace

TEST_F(SendReceiveTest, BytesReachTheDeviceThroughTheService) {
    const uint64_t handle = OpenLocked(2, true);
    // The peer collects bytes over the whole program run, so the test looks at the growth and at
    // the last 9 bytes, not at the total.
    const size_t before = gPeer->Received().size();
    const char text[] = "\x1b@receipt";
    uint64_t written = 0;
    EXPECT_EQ(Qvx_SendReceive(handle, text, 9, &written, 0, 3000, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(written, 9u);
    ASSERT_TRUE(gPeer->WaitForBytes(before + 9, 3000));
    const auto received = gPeer->Received();
    EXPECT_EQ(std::string(received.end() - 9, received.end()), std::string(text, 9));
}

TEST_F(SendReceiveTest, MissingSendBufferIsAnInvalidParameter) {
    const uint64_t handle = OpenLocked(2, true);
    gMode = SendMode::kBlockUntilCancelled;  // would hang if anything were sent
    // The 5 is a marker: a call refused this early must leave the caller's count untouched.
    uint64_t written = 5;
    EXPECT_EQ(Qvx_SendReceive(handle, nullptr, 10, &written, 0, 1000, nullptr, 0, nullptr),
              QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(written, 5u);
    // With both a bad handle and a bad buffer the handle is reported, so it has to be checked
    // first.
    EXPECT_EQ(Qvx_SendReceive(987654, nullptr, 10, &written, 0, 1000, nullptr, 0, nullptr),
              QVX_E_INVALID_HANDLE);
}

// The engine and the service carry 32-bit lengths: a longer one must be refused whole, not cut
// to its low half (2^32 would become 0, and 2^32 + 16 would become 16).
TEST_F(SendReceiveTest, LengthsBeyondThirtyTwoBitsAreInvalidParameters) {
    const uint64_t handle = OpenLocked(1, true);
    gMode = SendMode::kBlockUntilCancelled;  // would hang if anything were sent
    const uint8_t sixteen[16] = {};
    const struct {
        const char* name;
        const void* buffer;
        uint64_t length;
    } cases[] = {
        {"null buffer, 2^32", nullptr, uint64_t(1) << 32},
        {"null buffer, 2^32 + 1", nullptr, (uint64_t(1) << 32) + 1},
        {"16 bytes, 2^64 - 1", sixteen, UINT64_MAX},
        {"16 bytes, 2^32 + 16", sixteen, (uint64_t(1) << 32) + 16},
    };
    for (const auto& c : cases) {
        uint64_t written = 5;
        EXPECT_EQ(Qvx_SendReceive(handle, c.buffer, c.length, &written, 0, 1000, nullptr, 0, nullptr),
                  QVX_E_INVALID_PARAMETER)
            << c.name;
        EXPECT_EQ(written, 5u) << c.name;
        // The same bad length on an unknown handle must report the handle, so the order of the
        // checks holds for lengths too.
        EXPECT_EQ(Qvx_SendReceive(987654, c.buffer, c.length, &written, 0, 1000, nullptr, 0, nullptr),
                  QVX_E_INVALID_HANDLE)
            << c.name;
    }
}

TEST_F(SendReceiveTest, UnlockedPortIsRefusedBeforeSending) {
    const uint64_t handle = OpenLocked(2, true, false);
    uint64_t written = 5;
    uint32_t result = 0;
    gMode = SendMode::kBlockUntilCancelled;
    // The port was opened without the lock. The marker in written stays at 5, and the blocking
    // mode would show a send by making the call last until its timeout.
    Timed(handle, 10, 1000, &result, &written);
    EXPECT_EQ(result, QVX_E_NOT_LOCKED);
    EXPECT_EQ(written, 5u);
}

TEST_F(SendReceiveTest, DeviceThatDoesNotBecomeReadyTimesOut) {
    // A client on a port whose readiness was never published as 1 (the driver's user interface
    // runs no device check, so nothing publishes it).
    const uint64_t handle = OpenLocked(2, false);
    uint32_t result = 0;
    uint64_t written = 0;
    const uint32_t elapsed = Timed(handle, 10, 1000, &result, &written);
    EXPECT_EQ(result, QVX_E_READY_TIMEOUT);
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LT(elapsed, qvxtest::UpperBoundMs(1000));
    // With readiness still awaited, a timeout of 0 ends the call almost at once with the same
    // result. It does not select a default wait as it does once readiness is bypassed.
    EXPECT_LT(Timed(handle, 10, 0, &result, &written), qvxtest::UpperBoundMs(0));
    EXPECT_EQ(result, QVX_E_READY_TIMEOUT);
}

TEST_F(SendReceiveTest, ReadyDeviceWithoutStatusBackFailsTheSendTimeReadiness) {
    // Readiness 1 as a finished device check publishes it, but the device never sent status back.
    const uint64_t handle = OpenLocked(2, false);
    // Posts the readiness value directly, and the control code below reads it back to prove that
    // the first wait will pass.
    FindInstance(handle)->GetStatusManager()->PostStatusValue(0x40002, 1);
    uint32_t readiness = 0;
    ASSERT_EQ(Qvx_Ioctl(handle, 0x40040002, nullptr, 0, &readiness, 4, nullptr), 0u);
    ASSERT_EQ(readiness, 1u);
    uint32_t result = 0;
    uint64_t written = 0;
    const uint32_t elapsed = Timed(handle, 10, 800, &result, &written);
    // The result differs from the readiness timeout above, which shows that the call got past the
    // published value and spent its 800 ms in a later step.
    EXPECT_EQ(result, QVX_E_LOCK_FAILED);
    EXPECT_GE(elapsed, 800u);
}

struct DefaultWaitCase {
    int32_t clientKind;
    uint64_t length;
    uint32_t printTimeout;  // "/Control.TimeoutPrinting", 0 = unset
    uint32_t expectedWait;
};

TEST_F(SendReceiveTest, DefaultWaitFollowsLengthOrPrintTimeout) {
    // For client kind 2 a length of 4800 waits 7000 ms and a length of 100 waits 5000 ms. Kind 0
    // waits 150000 ms for the same 4800 bytes, unless the print timeout is set: 20000 then
    // replaces it.
    const DefaultWaitCase cases[] = {
        {2, 4800, 0, 7000}, {2, 100, 0, 5000}, {0, 4800, 0, 150000}, {0, 4800, 20000, 20000}};
    for (const auto& c : cases) {
        qvxtest::SetPortNumber(gDevice, u"/Control.TimeoutPrinting", c.printTimeout);
        const uint64_t handle = OpenLocked(c.clientKind, true);
        gMode = SendMode::kBlockUntilCancelled;
        // The previous case ended with a cancel. A signal left over from it would let this send
        // return at once, and the measured wait would be far too short.
        ResetEvent(gCancelled);
        uint32_t result = 0;
        uint64_t written = 99;
        const uint32_t elapsed = Timed(handle, c.length, 0, &result, &written);
        EXPECT_EQ(result, QVX_E_LOCK_FAILED) << c.expectedWait;
        EXPECT_EQ(written, 0u);
        EXPECT_GE(elapsed, c.expectedWait);
        EXPECT_LT(elapsed, qvxtest::UpperBoundMs(c.expectedWait, c.expectedWait / 4));
        // The handle holds the port lock, which the next case needs, so it is closed here and
        // taken off the list that TearDown closes.
        Qvx_Close(handle);
        handles_.pop_back();
    }
}

TEST_F(SendReceiveTest, TimedOutSendWithEverythingSentSucceeds) {
    const uint64_t handle = OpenLocked(2, true);
    gMode = SendMode::kAllSentThenBlock;
    // Starts as a failure value, so the 0 below must have been written by the call.
    uint32_t result = 1;
    uint64_t written = 0;
    Timed(handle, 300, 500, &result, &written);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(written, 300u);
}

struct ReplyCase {
    const char* name;
    uint32_t kind;
    std::vector<Answer> answers;
    // The size the caller claims for its reply buffer. The real buffer below has 32 bytes, so a
    // case that claims more must keep its answer shorter than that.
    uint64_t capacity;
    uint32_t result;
    std::string reply;
};

// The wait ends with an event of the kind without bit 0x100. For 0x50111 each partial event
// overwrites the one before, so "p1" gives way to "p22", and the closing 0x50011 ends the wait
// without its "end" being copied. A request for 0x50011 is answered by that event itself.
TEST_F(SendReceiveTest, ReplyArrivesByEventKind) {
    const std::vector<uint8_t> longReply(100, 0x5A);
    const ReplyCase cases[] = {
        {"plain", 0x50011, {{0x50011, {'A', 'B', 'C'}}}, 16, 0, "ABC"},
        {"other kinds are not a reply", 0x50011, {{0x50016, {'X'}}, {0x50011, {'O', 'K'}}}, 16, 0, "OK"},
        {"partial kind copied, completion ends",
         0x50111,
         {{0x50111, {'p', '1'}}, {0x50111, {'p', '2', '2'}}, {0x50011, {'e', 'n', 'd'}}},
         16,
         0,
         "p22"},
        {"partial without completion times out", 0x50111, {{0x50111, {'p'}}}, 16, QVX_E_LOCK_FAILED, "p"},
        {"long reply is cut", 0x50011, {{0x50011, longReply}}, 10, 0, std::string(10, 'Z')},
        // A receive size beyond 32 bits is a large buffer, not the small one its low half names.
        {"receive size beyond 32 bits", 0x50011, {{0x50011, {'B', 'I', 'G'}}}, uint64_t(1) << 32, 0, "BIG"},
        {"no reply times out", 0x50011, {}, 16, QVX_E_LOCK_FAILED, ""},
    };
    const uint64_t handle = OpenLocked(2, true);
    for (const auto& c : cases) {
        gMode = SendMode::kAnswer;
        gAnswers = c.answers;
        char reply[32] = {};
        // Must be overwritten in every case, also on a timeout, where 0 bytes are expected; a 77
        // left in place would read past the reply buffer.
        uint64_t received = 77;
        uint64_t written = 0;
        uint32_t result = 0;
        // A reply ends the wait long before the timeout: on a slow clock the timeout lasts
        // fifteen real seconds, which no loaded machine mistakes for the reply's moment.
        qvxtest::ScopedTimeScale scale(c.result == 0 ? 0.1 : 20);
        qvxtest::RealStopwatch watch;
        Timed(handle, 3, 1500, &result, &written, c.kind, reply, c.capacity, &received);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(std::string(reply, size_t(received)), c.reply) << c.name;
        if (c.result == 0) {
            EXPECT_LT(watch.ElapsedMs(), qvxtest::kLoadAllowanceRealMs) << c.name;
        }
        // Nothing of the exchange stays registered (the send engine's own error check is).
        EXPECT_FALSE(CurrentDispatcher()->HasCallbackFor(handle, c.kind)) << c.name;
        // Clearing 0x100 turns 0x50111 into its completion kind 0x50011, which is registered for
        // the exchange as well. For a plain kind this repeats the check above.
        EXPECT_FALSE(CurrentDispatcher()->HasCallbackFor(handle, c.kind & ~0x100u)) << c.name;
    }
}

TEST_F(SendReceiveTest, SecondWriterIsRefusedWhileAJobRuns) {
    const uint64_t handle = OpenLocked(2, true);
    gMode = SendMode::kBlockUntilCancelled;
    uint32_t firstResult = 0;
    std::thread first([&] {
        uint64_t written = 0;
        Timed(handle, 10, 60000, &firstResult, &written);
    });
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    ASSERT_TRUE(instance);
    // The second call must meet a running job, so the test first waits until the engine is
    // writing, for at least two seconds before it gives up.
    for (int i = 0; i < 2000 && instance->GetSendEngine().GetState() != CSendEvent::kStateWriting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(instance->GetSendEngine().GetState(), CSendEvent::kStateWriting);
    uint32_t result = 0;
    uint64_t written = 0;
    Timed(handle, 10, 1000, &result, &written, 0x50011, nullptr, 0, nullptr);
    EXPECT_EQ(result, QVX_E_SEND_REFUSED);
    // Ends the first transfer by hand, so that the test need not sit out its 60000 ms.
    SetEvent(gCancelled);
    first.join();
    EXPECT_EQ(instance->GetSendEngine().GetState(), CSendEvent::kStateIdle);
}

TEST_F(SendReceiveTest, AcknowledgementByteGoesOutUnlessSwitchedOff) {
    // Opened without the port lock, so the acknowledgement has to take the lock for itself.
    const uint64_t handle = OpenLocked(2, true, false);
    const size_t before = gPeer->Received().size();
    CurrentDispatcher()->SendAckByte(handle, 0x06);
    ASSERT_TRUE(gPeer->WaitForBytes(before + 1, 3000));
    EXPECT_EQ(gPeer->Received().back(), 0x06);
    // The port lock that the byte needed was given back.
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    uint64_t held = 0;
    instance->GetHolder()->GetBinding()->GetServiceProperty(kSvtPropertyLockConfirmed, &held);
    EXPECT_EQ(held, 0u);

    uint32_t off = 0;
    ASSERT_EQ(Qvx_Ioctl(handle, QVX_IOCTL_SET_ACK, &off, 4, nullptr, 0, nullptr), 0u);
    gMode = SendMode::kBlockUntilCancelled;  // would hang if anything were sent
    CurrentDispatcher()->SendAckByte(handle, 0x81);
    // Read straight after the call returns: in the blocking mode a byte that was sent would have
    // held the call up.
    EXPECT_EQ(gPeer->Received().size(), before + 1);
}

TEST_F(SendReceiveTest, CloseCancelsATransferThatBlocksInTheService) {
    uint64_t handle = OpenLocked(2, true);
    handles_.clear();  // closed by the test itself
    gMode = SendMode::kBlockUntilCancelled;
    uint32_t result = 0;
    std::thread sender([&] {
        uint64_t written = 0;
        Timed(handle, 10, 600000, &result, &written);
    });
    // This reference keeps the object alive past the close, so the last check shows that the
    // handle has left the registry, not that the object is gone.
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    for (int i = 0; i < 2000 && instance->GetSendEngine().GetState() != CSendEvent::kStateWriting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qvxtest::ScaledStopwatch watch;
    // The close has to reach ScriptedCancel, which wakes the blocked send; only then can the
    // sender thread be joined soon.
    EXPECT_EQ(Qvx_Close(handle), 0u);
    sender.join();
    EXPECT_LT(watch.ElapsedMs(), qvxtest::UpperBoundMs(5000));  // not the transfer's 600000
    EXPECT_EQ(FindInstance(handle), nullptr);
}

TEST_F(SendReceiveTest, ServiceFailureOfTheTransferIsTranslated) {
    struct Case {
        SendMode mode;
        uint32_t sendResult;
        uint32_t expected;
    };
    const Case cases[] = {
        {SendMode::kBlockUntilCancelled, 0, QVX_E_LOCK_FAILED},            // timed out, nothing recorded
        {SendMode::kBlockUntilCancelled, 0x40000002, QVX_E_DEVICE_ERROR},  // timed out, service error
        {SendMode::kFailAtOnce, 0x40000001, QVX_E_OFFLINE},                // refused before anything went out
        {SendMode::kFailAtOnce, 0x80000005, QVX_E_NOT_LOCKED},
    };
    const uint64_t handle = OpenLocked(2, true);
    for (const Case& c : cases) {
        gMode = c.mode;
        gSendResult = c.sendResult;
        // Clears the signal that a cancel in the previous case may have left, so that a blocking
        // case really runs into its timeout.
        ResetEvent(gCancelled);
        uint32_t result = 0;
        // A marker again, but here the transfer was started, so the count must be set to 0 even
        // though it failed.
        uint64_t written = 9;
        Timed(handle, 10, 500, &result, &written);
        EXPECT_EQ(result, c.expected) << std::hex << c.sendResult;
        EXPECT_EQ(written, 0u);
    }
}

TEST_F(SendReceiveTest, SinglePropertiesAreReadAndWrittenThroughControlCodes) {
    const uint64_t handle = OpenLocked(2, true, false);
    // Number: key, its zero, the value.
    std::vector<uint8_t> input;
    const std::u16string key = u"/Control.TimeoutPrinting";
    // The key has 24 characters, so the input takes (24 + 1) * 2 = 50 bytes for the text and its
    // zero, plus 4 for the number: 54 in all.
    input.resize((key.size() + 1) * 2 + 4);
    std::memcpy(input.data(), key.c_str(), (key.size() + 1) * 2);
    const uint32_t timeout = 4321;
    // Offset 50 is not a multiple of 4, so the number is copied bytewise and not written through a
    // pointer.
    std::memcpy(input.data() + (key.size() + 1) * 2, &timeout, 4);
    EXPECT_EQ(
        Qvx_Ioctl(handle, QVX_IOCTL_SET_NUMBER_PROPERTY, input.data(), input.size(), nullptr, 0, nullptr),
        0u);
    uint32_t number = 0;
    uint64_t returned = 0;
    EXPECT_EQ(Qvx_Ioctl(handle, QVX_IOCTL_GET_NUMBER_PROPERTY, key.c_str(), (key.size() + 1) * 2, &number, 4,
                        &returned),
              0u);
    EXPECT_EQ(number, 4321u);
    EXPECT_EQ(returned, 4u);
    // String: key, its zero, the value with its zero; read back with the connection type.
    const std::u16string pair = std::u16string(u"/Custom.Label") + u'\0' + u"front desk";
    EXPECT_EQ(Qvx_Ioctl(handle, 0x6007000f, pair.c_str(), (pair.size() + 1) * 2, nullptr, 0, nullptr), 0u);
    char16_t text[64] = {};
    // Input sizes count bytes with the closing zero: 13 characters make 28, and the 9 of the next
    // key make 20.
    EXPECT_EQ(Qvx_Ioctl(handle, 0x4007000b, u"/Custom.Label", 28, text, sizeof(text), &returned), 0u);
    EXPECT_EQ(std::u16string(text), u"front desk");
    EXPECT_EQ(Qvx_Ioctl(handle, 0x4007000b, u"/PortType", 20, text, sizeof(text), &returned), 0u);
    EXPECT_EQ(std::u16string(text), u"NET");
    EXPECT_EQ(Qvx_Ioctl(handle, 0x4007000b, nullptr, 0, text, sizeof(text), nullptr),
              QVX_E_INVALID_PARAMETER);
}

TEST_F(SendReceiveTest, AcknowledgementByteOutlivesACloseOfItsHandle) {
    const uint64_t handle = OpenLocked(2, true, false);
    handles_.clear();  // closed by the test itself
    gMode = SendMode::kBlockUntilCancelled;
    // Held by the test, so the dispatcher stays valid for the thread whatever the close does.
    std::shared_ptr<CInputOutputControl> dispatcher = CurrentDispatcher();
    std::thread acknowledger([&] { dispatcher->SendAckByte(handle, 0x06); });
    bool writing = false;
    for (int i = 0; i < 2000 && !writing; ++i) {
        // The instance is looked up anew in each round and released at once. The test holds no
        // reference when it closes the handle, so it does not keep the instance alive itself.
        if (std::shared_ptr<CPortControl> instance = FindInstance(handle))
            writing = instance->GetSendEngine().GetState() == CSendEvent::kStateWriting;
        if (!writing)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(writing);
    // The port goes while the byte waits for it; the acknowledgement still gives back the service
    // lock it took, through a binding that must still be there.
    EXPECT_EQ(Qvx_Close(handle), 0u);
    acknowledger.join();
    EXPECT_EQ(FindInstance(handle), nullptr);
}
