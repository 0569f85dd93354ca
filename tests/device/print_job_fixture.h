// The fixture of the print job tests: the real chain of library, service companion and
// qvx-emulator over loopback, and what the application's job callback saw. The device counts as
// ready (check verdict 0 and "/Port.Preparing" 1 before Open), and the fixture selects the
// emulated model in the port's model database, as the device check does after it identified
// the device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/dispatcher_binding.h"
#include "control/input_output_control.h"
#include "device/send_event.h"
#include "emulator/emulator_process.h"
#include "interface/dispatcher_slot.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "interface/port_registration.h"
#include "interface/process_attach.h"
#include "interface/test_support.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "port/port_info.h"
#include "quorvex/quorvex.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"
#include "support/timing.h"

using namespace qvx;

namespace qvxjobtest {

struct JobEvent {
    uint32_t code, job, value3, value4;
};

// What the application's callback saw, in the order it saw it.
class JobEvents {
  public:
    static uint32_t Callback(uint64_t context, uint32_t kind, const void* data, uint32_t size) {
        auto* self = reinterpret_cast<JobEvents*>(context);
        if (kind != QVX_EVENT_JOB || size != 20)
            return 0;
        uint32_t v[5];
        std::memcpy(v, data, sizeof v);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->events_.push_back({v[0], v[1], v[3], v[4]});
        self->changed_.notify_all();
        return 0;
    }
    bool WaitFor(uint32_t job, uint32_t code, int timeoutMs = 20000, uint32_t value3 = 0) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            return std::any_of(events_.begin(), events_.end(), [&](const JobEvent& e) {
                return e.job == job && e.code == code && (value3 == 0 || e.value3 == value3);
            });
        });
    }
    std::vector<JobEvent> Of(uint32_t job) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<JobEvent> of;
        for (const auto& e : events_)
            if (e.job == job)
                of.push_back(e);
        return of;
    }
    std::vector<uint32_t> Codes(uint32_t job) {
        std::vector<uint32_t> codes;
        for (const auto& e : Of(job))
            codes.push_back(e.code);
        return codes;
    }
    // Position of an event in the whole sequence, -1 when absent.
    int IndexOf(uint32_t job, uint32_t code) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (size_t i = 0; i < events_.size(); ++i)
            if (events_[i].job == job && events_[i].code == code)
                return int(i);
        return -1;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<JobEvent> events_;
};

inline std::string Page(const std::string& text) {
    return text + "\n\x17";
}

inline uint32_t JobControl(uint64_t handle, uint32_t operation, uint32_t job, uint64_t size = 8) {
    const uint32_t input[2] = {operation, job};
    return Qvx_Ioctl(handle, QVX_IOCTL_SEND_JOB, input, size, nullptr, 0, nullptr);
}

class PrintJobFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qvxtest::PrepareScratchEnvironment("printjob", nullptr);
        InstallDispatcherLink(DispatcherBinding());
        ASSERT_TRUE(ProcessAttach(nullptr));
    }
    static void TearDownTestSuite() { ProcessDetach(nullptr); }

    void StartEmulator(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(emulator_.Start(options));
        device_ = qvxtest::AddPort(4, qvxtest::ToWide(emulator_.DeviceAddress()));
        ASSERT_FALSE(device_.empty());
        qvxtest::SetPortNumber(device_, u"/Port.Preparing", 1);
        qvxtest::SetPortNumber(device_, u"Port.RemainSize", 0);
        // The device check's verdict: completed. Kept open so the service keeps the device's
        // state until the test's own handles are open.
        ASSERT_EQ(verdict_.OpenPort(u"", device_.c_str(), 1, u"XRN"), 0u);
        EXPECT_EQ(verdict_.SetServiceProperty(6, 0), 0u);
    }
    // For a test whose subject the handle's own device check would disturb (it shares the port lock
    // and the send engine with the jobs under test, and reads the power state): the check ends
    // first, and the readiness it publishes at its end is published in its place.
    static void StopDeviceCheck(uint64_t handle) {
        std::shared_ptr<CPortControl> instance = FindInstance(handle);
        if (!instance)
            return;
        if (CGate* gate = instance->GetGate())
            gate->StopDeviceCheck();
        if (CPortInfo* info = instance->GetHolder()->GetPortInfo())
            info->SetNumberProperty(nullptr, u"/Port.Preparing", 1);
        if (CStatusManager* status = instance->GetStatusManager())
            status->PostStatusValue(QVX_EVENT_READINESS, 1);
    }
    uint64_t OpenLocked() {
        uint64_t handle = 0;
        EXPECT_EQ(Qvx_Open(qvxtest::LocalName(device_).c_str(), &handle, QVX_CLIENT_DRIVER), 0u);
        handles_.push_back(handle);
        EXPECT_EQ(Qvx_Lock(handle, 5000), 0u);
        EXPECT_EQ(
            Qvx_RegisterCallback(handle, QVX_EVENT_JOB, JobEvents::Callback, uint64_t(uintptr_t(&events_))),
            0u);
        // What the device check does once it has identified the device: the emulated QK-R30.
        std::shared_ptr<CPortControl> instance = FindInstance(handle);
        EXPECT_TRUE(instance);
        if (instance) {
            CDeviceIdentify* identify = instance->GetHolder()->GetIdentify();
            identify->SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
            EXPECT_EQ(identify->SelectModelByID(33, 0, nullptr), 1);
        }
        // The readiness that Open posted has reached the status manager.
        uint32_t readiness = 0;
        uint64_t returned = 0;
        for (int i = 0; i < 500; ++i) {
            if (Qvx_Ioctl(handle, QVX_IOCTL_GET_READINESS, nullptr, 0, &readiness, 4, &returned) == 0 &&
                readiness == 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(readiness, 1u);
        // Plain writes go out without the send-time status poll: status back is not switched on.
        const uint32_t bypass = 2;
        EXPECT_EQ(Qvx_Ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &bypass, 4, nullptr, 0, nullptr), 0u);
        return handle;
    }
    uint32_t Send(uint64_t handle, const std::string& bytes, uint64_t* written = nullptr) {
        uint64_t unused = 0;
        return Qvx_SendReceive(handle, bytes.data(), bytes.size(), written != nullptr ? written : &unused, 0,
                               10000, nullptr, 0, nullptr);
    }
    std::vector<std::string> TextLines() {
        std::vector<std::string> text;
        for (const std::string& line : emulator_.Paper())
            if (line.rfind("text ", 0) == 0 || line.rfind("image", 0) == 0 || line.rfind("page ", 0) == 0)
                text.push_back(line);
        return text;
    }
    CSendEvent& Engine(uint64_t handle) { return FindInstance(handle)->GetSendEngine(); }
    void TearDown() override {
        for (uint64_t handle : handles_)
            Qvx_Close(handle);
        verdict_.ClosePort();
    }

    CSVTIF verdict_;
    EmulatorProcess emulator_;
    std::u16string device_;
    std::vector<uint64_t> handles_;
    JobEvents events_;
};

}  // namespace qvxjobtest

using namespace qvxjobtest;
