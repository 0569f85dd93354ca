// The customer display on the printer's pass-through, end to end against qvx-emulator: what the
// display client sends shows on the emulated display, the print-completion wait and the
// active-response check run on their threads with their finished flags, and each is cancelled on
// its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/print_job_fixture.h"
#include "port/port_info.h"

namespace {

uint32_t Code(uint64_t handle, uint32_t code, const uint32_t* value) {
    return Qvx_Ioctl(handle, code, value, value != nullptr ? 4 : 0, nullptr, 0, nullptr);
}

class PassThroughTest : public PrintJobFixture {
  protected:
    uint64_t OpenDisplayPort(uint32_t interruptPrinting) {
        qvxtest::SetPortNumber(device_, u"Port.ConnectionType.VJ", 1);
        qvxtest::SetPortNumber(device_, u"/InterruptPrinting", interruptPrinting);
        return OpenLocked();
    }
    uint32_t PortNumber(const char16_t* key) {
        CPortInfo info(nullptr);
        uint32_t value = 0;
        info.GetNumberProperty(qvxtest::LocalName(device_).c_str(), key, &value);
        return value;
    }
    // The finished flag of a slot, read until it is set (0) or timeoutMs passes.
    uint32_t WaitFinished(uint64_t handle, uint32_t doneCode, int timeoutMs = 10000) {
        uint32_t result = QVX_E_NO_VALUE;
        for (int waited = 0; waited < timeoutMs && result != 0; waited += 10) {
            result = Code(handle, doneCode, nullptr);
            if (result != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return result;
    }
};

TEST_F(PassThroughTest, TheDisplayShowsWhatItIsSentAndThePrintCompletionWaitEnds) {
    StartEmulator();
    const uint64_t handle = OpenDisplayPort(0);
    EXPECT_EQ(Code(handle, QVX_IOCTL_PID_WAIT_DONE, nullptr), 0u);  // nothing has run yet
    ASSERT_EQ(Send(handle, "\x1b=\x02\x0cTOTAL 12.50\x1b=\x01"), 0u);
    // The printer is busy with a line of its own: the wait ends only once that is printed.
    EXPECT_EQ(emulator_.Control("cover open").rfind("ok", 0), 0u);
    ASSERT_EQ(Send(handle, "RECEIPT\n"), 0u);
    const uint32_t job = 77;
    ASSERT_EQ(Code(handle, QVX_IOCTL_START_PID_WAIT, &job), 0u);
    EXPECT_EQ(Code(handle, QVX_IOCTL_PID_WAIT_DONE, nullptr), QVX_E_NO_VALUE);
    EXPECT_EQ(Code(handle, QVX_IOCTL_START_PID_WAIT, &job), QVX_E_SEND_BUSY);  // one thread per slot
    EXPECT_EQ(Code(handle, QVX_IOCTL_PID_WAIT_DONE, nullptr), QVX_E_NO_VALUE);
    EXPECT_EQ(emulator_.Control("cover close").rfind("ok", 0), 0u);
    EXPECT_EQ(WaitFinished(handle, QVX_IOCTL_PID_WAIT_DONE), 0u);
    EXPECT_EQ(emulator_.Asked()["process_identifier"], 1u);
    EXPECT_EQ(emulator_.StatusField("display"), "\"TOTAL 12.50\"");
    EXPECT_EQ(TextLines(), std::vector<std::string>{"text RECEIPT"});
    // A slot whose thread has ended takes the next start.
    ASSERT_EQ(Code(handle, QVX_IOCTL_START_PID_WAIT, &job), 0u);
    EXPECT_EQ(WaitFinished(handle, QVX_IOCTL_PID_WAIT_DONE), 0u);
}

TEST_F(PassThroughTest, TheActiveResponseCheckEndsWhenThePrinterIsReady) {
    StartEmulator();
    const uint64_t handle = OpenDisplayPort(1);
    const uint32_t job = 5;
    EXPECT_EQ(emulator_.Control("cover open").rfind("ok", 0), 0u);
    ASSERT_EQ(Code(handle, QVX_IOCTL_START_ACTIVE_REPLY, &job), 0u);
    // Printing stopped: the check answers "1" and the engine clears the buffer and asks again.
    for (int i = 0; i < 500 && emulator_.Asked()["buffer_clear"] == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(emulator_.Asked()["buffer_clear"], 0u);
    EXPECT_EQ(Code(handle, QVX_IOCTL_ACTIVE_REPLY_DONE, nullptr), QVX_E_NO_VALUE);
    EXPECT_EQ(emulator_.Control("cover close").rfind("ok", 0), 0u);
    EXPECT_EQ(WaitFinished(handle, QVX_IOCTL_ACTIVE_REPLY_DONE), 0u);
}

// The two slots have a cancel flag each: cancelling one leaves the other running, and a start of
// one does not undo the cancel of the other.
TEST_F(PassThroughTest, EachSlotIsCancelledOnItsOwn) {
    StartEmulator();
    const uint64_t handle = OpenDisplayPort(1);
    // A muted device answers neither thread (a buffer clear would not let one of them go).
    EXPECT_EQ(emulator_.Control("mute on").rfind("ok", 0), 0u);
    const uint32_t job = 9;
    ASSERT_EQ(Code(handle, QVX_IOCTL_START_PID_WAIT, &job), 0u);
    ASSERT_EQ(Code(handle, QVX_IOCTL_START_ACTIVE_REPLY, &job), 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Code(handle, QVX_IOCTL_CANCEL_PID_WAIT, &job), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Code(handle, QVX_IOCTL_PID_WAIT_DONE, nullptr), 0u);
    EXPECT_EQ(Code(handle, QVX_IOCTL_ACTIVE_REPLY_DONE, nullptr), QVX_E_NO_VALUE);
    // A new print-completion wait: the active-response check stays where it was.
    ASSERT_EQ(Code(handle, QVX_IOCTL_START_PID_WAIT, &job), 0u);
    EXPECT_EQ(Code(handle, QVX_IOCTL_CANCEL_ACTIVE_REPLY, &job), 0u);
    EXPECT_EQ(Code(handle, QVX_IOCTL_ACTIVE_REPLY_DONE, nullptr), 0u);
    EXPECT_EQ(Code(handle, QVX_IOCTL_PID_WAIT_DONE, nullptr), QVX_E_NO_VALUE);
    EXPECT_EQ(Code(handle, QVX_IOCTL_CANCEL_PID_WAIT, &job), 0u);
    EXPECT_EQ(Code(handle, QVX_IOCTL_PID_WAIT_DONE, nullptr), 0u);
    // Cancelling a slot without a thread still reaches the service and succeeds.
    EXPECT_EQ(Code(handle, QVX_IOCTL_CANCEL_PID_WAIT, &job), 0u);
}

// A cancel at any point of either thread's run ends it in bounded time, and Close with a thread
// still running does too.
TEST_F(PassThroughTest, ACancelAtAnyPointEndsTheThread) {
    StartEmulator();
    const uint64_t handle = OpenDisplayPort(1);
    EXPECT_EQ(emulator_.Control("mute on").rfind("ok", 0), 0u);
    const uint32_t job = 3;
    for (uint32_t startCode : {QVX_IOCTL_START_PID_WAIT, QVX_IOCTL_START_ACTIVE_REPLY}) {
        const bool pid = startCode == QVX_IOCTL_START_PID_WAIT;
        // Before the request, while it waits for its answer, in the recovery after the first wait.
        for (int delayMs : {0, 1, 5, 20, 100, 400, 1200, 1600}) {
            ASSERT_EQ(Code(handle, startCode, &job), 0u) << delayMs;
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Code(handle, pid ? QVX_IOCTL_CANCEL_PID_WAIT : QVX_IOCTL_CANCEL_ACTIVE_REPLY, &job),
                      0u);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << delayMs;
            EXPECT_EQ(Code(handle, pid ? QVX_IOCTL_PID_WAIT_DONE : QVX_IOCTL_ACTIVE_REPLY_DONE, nullptr), 0u)
                << delayMs;
        }
    }
    ASSERT_EQ(Code(handle, QVX_IOCTL_START_PID_WAIT, &job), 0u);
    ASSERT_EQ(Code(handle, QVX_IOCTL_START_ACTIVE_REPLY, &job), 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Qvx_Close(handle), 0u);
    handles_.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(PassThroughTest, TheCodesCheckTheirInputAndTheDisplayConnection) {
    StartEmulator();
    const uint64_t handle = OpenDisplayPort(1);
    const uint32_t job = 1;
    struct {
        const char* name;
        uint32_t code;
        const uint32_t* input;
        uint32_t result;
    } cases[] = {
        {"print-completion wait without input", QVX_IOCTL_START_PID_WAIT, nullptr, QVX_E_INVALID_PARAMETER},
        {"active-response check without input", QVX_IOCTL_START_ACTIVE_REPLY, nullptr,
         QVX_E_INVALID_PARAMETER},
        {"cancel without input", QVX_IOCTL_CANCEL_PID_WAIT, nullptr, QVX_E_INVALID_PARAMETER},
        {"cancel of the other without input", QVX_IOCTL_CANCEL_ACTIVE_REPLY, nullptr,
         QVX_E_INVALID_PARAMETER},
        {"cancel with nothing running", QVX_IOCTL_CANCEL_ACTIVE_REPLY, &job, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Code(handle, c.code, c.input), c.result) << c.name;
    EXPECT_EQ(Code(0x7FFFFFFF, QVX_IOCTL_START_PID_WAIT, &job), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(Code(0x7FFFFFFF, QVX_IOCTL_PID_WAIT_DONE, nullptr), QVX_E_INVALID_HANDLE);

    // Without a display on the port: refused, but an unfinished command of an earlier job is
    // completed with the display's recovery size of zero bytes.
    qvxtest::SetPortNumber(device_, u"Port.ConnectionType.VJ", 0);
    qvxtest::SetPortNumber(device_, u"Port.RemainSize", 40);
    qvxtest::SetPortNumber(device_, u"Port.VJRecoverSize", 3000);
    const uint64_t before = std::stoull(emulator_.StatusField("bytes_received"));
    EXPECT_EQ(Code(handle, QVX_IOCTL_START_PID_WAIT, &job), QVX_E_UNSUPPORTED);
    EXPECT_EQ(Code(handle, QVX_IOCTL_START_ACTIVE_REPLY, &job), QVX_E_UNSUPPORTED);
    EXPECT_EQ(PortNumber(u"Port.RemainSize"), 0u);
    uint64_t after = before;
    for (int i = 0; i < 500 && after < before + 3000; ++i) {
        after = std::stoull(emulator_.StatusField("bytes_received"));
        if (after < before + 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The zero bytes, and the print-and-feed and end-action enables of the model after them.
    EXPECT_EQ(after, before + 3000 + 7 + 8);
    // Nothing left to complete: nothing is sent.
    EXPECT_EQ(Code(handle, QVX_IOCTL_START_ACTIVE_REPLY, &job), QVX_E_UNSUPPORTED);
    EXPECT_EQ(std::stoull(emulator_.StatusField("bytes_received")), after);
}

}  // namespace
