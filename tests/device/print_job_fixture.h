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
#include "device/device_check.h"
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
        Scratch() = qvxtest::PrepareScratchEnvironment("printjob", nullptr);
        InstallDispatcherLink(DispatcherBinding());
        ASSERT_TRUE(ProcessAttach(nullptr));
    }
    static void TearDownTestSuite() { ProcessDetach(nullptr); }
    // The suite's scratch folder (port store, locks, trace file).
    static std::string& Scratch() {
        static std::string folder;
        return folder;
    }
    // The trace lines written so far that contain part.
    static std::vector<std::string> TraceLinesWith(const std::string& part) {
        std::vector<std::string> found;
        for (const std::string& line : qvxtest::ReadTraceLines(Scratch()))
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }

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
    // The handle's own device check shares the port lock and the send engine with the jobs under
    // test and reads the power state: a test acts once the check has brought the device to
    // readiness 1, as an application does.
    static void WaitForDeviceCheck(uint64_t handle) {
        std::shared_ptr<CPortControl> instance = FindInstance(handle);
        ASSERT_TRUE(instance);
        CGate* gate = instance->GetGate();
        CDeviceCheck* check = gate != nullptr ? gate->GetDeviceCheck() : nullptr;
        ASSERT_NE(check, nullptr);
        EXPECT_TRUE(qvxtest::WaitUntil(
            [&] { return check->GetRunCount() > 0 && !check->IsRunning() && check->GetDeviceState() == 1; },
            30000))
            << "readiness " << check->GetDeviceState() << " after " << check->GetRunCount() << " runs";
    }
    // A printer driver's handle whose device check uses the build's model database. The database
    // lies beside the built library, not beside this executable: another client holds the port
    // lock until the new instance has been told where it is, so the check cannot read it before.
    uint64_t OpenWithDatabase() {
        const std::u16string name = qvxtest::LocalName(device_);
        uint64_t holder = 0;
        EXPECT_EQ(Qvx_Open(name.c_str(), &holder, QVX_CLIENT_DRIVER_UI), 0u);
        EXPECT_EQ(Qvx_Lock(holder, 5000), 0u);
        uint64_t handle = 0;
        EXPECT_EQ(Qvx_Open(name.c_str(), &handle, QVX_CLIENT_DRIVER), 0u);
        handles_.push_back(handle);
        if (std::shared_ptr<CPortControl> instance = FindInstance(handle))
            instance->GetHolder()->GetIdentify()->SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
        EXPECT_EQ(Qvx_Unlock(holder), 0u);
        EXPECT_EQ(Qvx_Close(holder), 0u);
        return handle;
    }
    uint64_t OpenLocked() {
        const uint64_t handle = OpenWithDatabase();
        WaitForDeviceCheck(handle);
        EXPECT_EQ(Qvx_Lock(handle, 5000), 0u);
        EXPECT_EQ(
            Qvx_RegisterCallback(handle, QVX_EVENT_JOB, JobEvents::Callback, uint64_t(uintptr_t(&events_))),
            0u);
        // The device check identified the device: the emulated QK-R30.
        std::shared_ptr<CPortControl> instance = FindInstance(handle);
        EXPECT_TRUE(instance);
        if (instance) {
            QvxChar model[kMaxPath] = {};
            uint32_t length = kMaxPath;
            EXPECT_EQ(instance->GetHolder()->GetPortInfo()->GetStringProperty(nullptr, u"/Id.ModelName",
                                                                              &length, model),
                      0u);
            EXPECT_EQ(std::u16string(model), u"QK-R30");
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
        // Plain writes go out without the send-time status poll.
        const uint32_t bypass = 2;
        EXPECT_EQ(Qvx_Ioctl(handle, QVX_IOCTL_SET_READY_BYPASS, &bypass, 4, nullptr, 0, nullptr), 0u);
        return handle;
    }
    // For a test of the send engine alone in a device without status back: the driver's user
    // interface runs no device check, and the fixture selects the emulated model itself.
    uint64_t OpenLockedWithoutCheck() {
        uint64_t handle = 0;
        EXPECT_EQ(Qvx_Open(qvxtest::LocalName(device_).c_str(), &handle, QVX_CLIENT_DRIVER_UI), 0u);
        handles_.push_back(handle);
        EXPECT_EQ(Qvx_Lock(handle, 5000), 0u);
        EXPECT_EQ(
            Qvx_RegisterCallback(handle, QVX_EVENT_JOB, JobEvents::Callback, uint64_t(uintptr_t(&events_))),
            0u);
        if (std::shared_ptr<CPortControl> instance = FindInstance(handle)) {
            CDeviceIdentify* identify = instance->GetHolder()->GetIdentify();
            identify->SetDatabaseFolder(u"" QVX_TEST_LIB_DIR);
            EXPECT_EQ(identify->SelectModelByID(33, 0, nullptr), 1);
        }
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
