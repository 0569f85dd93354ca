// The null send that the service asks for (its notice 0x20000002, which the status manager hands
// to the send engine), through a fake of the service's entry points around the real companion:
// it records the status manager's callback so that the test can give the notice, and answers
// the null-send size (service property 5) as the case needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "device/print_job_fixture.h"

namespace {

SvtRegisterCallbackFn gRealRegister = nullptr;
SvtGetPropertyFn gRealGetProperty = nullptr;
std::atomic<SvtServiceCallback> gStatusCallback{nullptr};
std::atomic<void*> gStatusContext{nullptr};
std::atomic<int64_t> gNullSendSize{-1};  // -1: the companion's own answer

uint32_t RecordingRegister(uint32_t kind, uint64_t handle, SvtServiceCallback function, void* context) {
    if (kind == kSvtCallbackStatus) {
        gStatusContext = context;
        gStatusCallback = function;
    }
    return gRealRegister(kind, handle, function, context);
}

uint32_t SizedGetProperty(uint64_t port, uint32_t id, uint64_t* value) {
    if (id == kSvtPropertyNullSendBytes && gNullSendSize.load() >= 0) {
        *value = uint64_t(gNullSendSize.load());
        return 0;
    }
    return gRealGetProperty(port, id, value);
}

// The fake in place for the lifetime of a test.
struct FakeService {
    FakeService() {
        gRealRegister = gServiceApi.SVT_RegisterCallback;
        gRealGetProperty = gServiceApi.SVT_GetProperty;
        gServiceApi.SVT_RegisterCallback = RecordingRegister;
        gServiceApi.SVT_GetProperty = SizedGetProperty;
    }
    ~FakeService() {
        gServiceApi.SVT_RegisterCallback = gRealRegister;
        gServiceApi.SVT_GetProperty = gRealGetProperty;
        gStatusCallback = nullptr;
        gNullSendSize = -1;
    }
    static void NoticeNullSend() {
        SvtServiceCallback callback = gStatusCallback.load();
        ASSERT_NE(callback, nullptr);
        callback(0x20000002, 0, nullptr, 0, nullptr, gStatusContext.load());
    }
    // A service value behind the notice: the status manager handles its notices in order, so
    // once the value reaches the client, the null send has returned.
    static bool Sync(uint64_t handle, uint32_t marker) {
        static std::atomic<uint32_t> seen{0};
        auto record = [](uint64_t, uint32_t, const void* data, uint32_t size) -> uint32_t {
            if (data != nullptr && size == 4)
                seen = *static_cast<const uint32_t*>(data);
            return 0;
        };
        Qvx_RegisterCallback(handle, QVX_EVENT_SERVICE_VALUE, record, 0);
        SvtServiceCallback callback = gStatusCallback.load();
        const uint32_t values[2] = {0, marker};
        callback(0x40000002, 2, values, 0, nullptr, gStatusContext.load());
        bool synced = false;
        for (int i = 0; i < 1000 && !synced; ++i) {
            synced = seen.load() == marker;
            if (!synced)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Qvx_UnRegisterCallback(handle, QVX_EVENT_SERVICE_VALUE, record, 0);
        return synced;
    }
};

class NullSendTest : public PrintJobFixture {
  protected:
    // A member, so that it outlives the handles the fixture closes in TearDown: their threads (the
    // device check of a handle opened last, the status manager) still call the service until then.
    FakeService fake_;
    uint64_t Received() { return std::stoull(emulator_.StatusField("bytes_received")); }
    // Bytes that reach the device within a short time after 'before'; exact once expected came.
    uint64_t ReceivedAfter(uint64_t before, uint64_t expected) {
        uint64_t now = Received();
        for (int i = 0; i < 300 && now < before + expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = Received();
        }
        return now - before;
    }
};

TEST_F(NullSendTest, TheServiceNoticeSendsTheZeroBytesOnlyWhileAJobRuns) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    struct {
        const char* name;
        bool jobOpen;
        int64_t size;
        uint64_t bytes;  // zero bytes, then the model's print-and-feed (7) and end-action (8) enables
    } cases[] = {
        {"engine idle: nothing to complete", false, 500, 0},
        {"a job open", true, 500, 500 + 7 + 8},
        {"a job open, null-send size 0", true, 0, 0},
        {"a job open, a size beyond what is sensible is capped", true, int64_t(1) << 40, 0x200000 + 7 + 8},
    };
    // What an open job sends by itself before its data: the pre-print check's printer check.
    const uint64_t printerCheck = 6;
    uint32_t job = 40;
    for (const auto& c : cases) {
        gNullSendSize = c.size;
        const uint64_t before = Received();
        if (c.jobOpen) {
            ASSERT_EQ(JobControl(handle, QVX_JOB_START, ++job), 0u) << c.name;
            ASSERT_EQ(ReceivedAfter(before, printerCheck), printerCheck) << c.name;
        }
        FakeService::NoticeNullSend();
        ASSERT_TRUE(FakeService::Sync(handle, job * 100 + uint32_t(c.size & 0xFF))) << c.name;
        const uint64_t expected = (c.jobOpen ? printerCheck : 0) + c.bytes;
        EXPECT_EQ(ReceivedAfter(before, expected), expected) << c.name;
        if (c.jobOpen) {
            ASSERT_EQ(JobControl(handle, QVX_JOB_END, job), 0u) << c.name;
        }
        for (int i = 0; i < 500 && Engine(handle).GetState() != CSendEvent::kStateIdle; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The null sends gave back the lock they took: the client's own lock is the only one left.
    EXPECT_EQ(Qvx_Unlock(handle), 0u);
    uint64_t other = 0;
    ASSERT_EQ(Qvx_Open(qvxtest::LocalName(device_).c_str(), &other, QVX_CLIENT_DRIVER), 0u);
    handles_.push_back(other);
    EXPECT_EQ(Qvx_Lock(other, 2000), 0u);
}

// A printer that goes off while a null send is under way: the send ends, nothing hangs, and the
// printer prints the next job once it is back.
TEST_F(NullSendTest, APrinterPoweredOffDuringANullSend) {
    StartEmulator();
    const uint64_t handle = OpenLocked();
    gNullSendSize = 0x200000;
    ASSERT_EQ(JobControl(handle, QVX_JOB_START, 60), 0u);
    // Offline, the device takes 1 MiB into its buffer and then stops reading: the null send is
    // under way when the power goes.
    EXPECT_EQ(emulator_.Control("offline on").rfind("ok", 0), 0u);
    std::thread notice([] { FakeService::NoticeNullSend(); });
    for (int i = 0; i < 500 && Received() < 1024 * 1024; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(emulator_.Control("power off").rfind("ok", 0), 0u);
    EXPECT_EQ(emulator_.Control("offline off").rfind("ok", 0), 0u);
    const auto start = std::chrono::steady_clock::now();
    notice.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    gNullSendSize = -1;
    EXPECT_EQ(emulator_.Control("power on").rfind("ok", 0), 0u);
    // The power off stopped the open job; the application restarts it.
    ASSERT_TRUE(events_.WaitFor(60, QVX_JOB_EVENT_STOPPED));
    ASSERT_EQ(JobControl(handle, QVX_JOB_RESTART, 60), 0u);
    ASSERT_EQ(Send(handle, Page("AFTER POWER")), 0u);
    ASSERT_EQ(JobControl(handle, QVX_JOB_END, 60), 0u);
    ASSERT_TRUE(events_.WaitFor(60, QVX_JOB_EVENT_PRINTED, 30000))
        << events_.Codes(60).size() << " events; device " << emulator_.StatusField("state") << ", "
        << emulator_.StatusField("bytes_received") << " bytes";
    EXPECT_EQ(TextLines(), std::vector<std::string>{"text AFTER POWER"});
}

}  // namespace
