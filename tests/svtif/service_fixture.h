// Loads libSVTIF.so and the real port store from the build's service folder, with a private
// store file and lock folder, and records what the service calls back.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quorvex/abi/svtif.h"

struct ServiceApi {
    SvtInitializeFn Initialize = nullptr;
    SvtTerminateFn Terminate = nullptr;
    SvtRegisterCallbackFn RegisterCallback = nullptr;
    SvtUnRegisterCallbackFn UnRegisterCallback = nullptr;
    SvtOpenFn Open = nullptr;
    SvtCloseFn Close = nullptr;
    SvtLockFn Lock = nullptr;
    SvtUnlockFn Unlock = nullptr;
    SvtSendFn Send = nullptr;
    SvtExtendFunctionFn ExtendFunction = nullptr;
    SvtGetPropertyFn GetProperty = nullptr;
    SvtSetPropertyFn SetProperty = nullptr;
    SvtGetCapabilityFn GetCapability = nullptr;
    SvtCancelOperationFn CancelOperation = nullptr;
    SvtResumeSendingFn ResumeSending = nullptr;
    SvtResetDeviceFn ResetDevice = nullptr;
    SvtNotifyFn Notify = nullptr;
    SvtGetSVTVersionFn GetSVTVersion = nullptr;
};

// One callback's notifications, in arrival order.
struct Notice {
    uint32_t code;
    std::vector<uint32_t> values;
    std::string data;
};

class Recorder {
  public:
    static uint32_t Callback(uint32_t code, uint32_t count, const uint32_t* values, uint32_t size,
                             const void* data, void* context);
    // Waits until a notice matching the predicate has arrived; true when it did.
    bool WaitFor(const std::function<bool(const Notice&)>& match, int timeoutMs = 5000);
    bool WaitForValues(uint32_t code, const std::vector<uint32_t>& values, int timeoutMs = 5000);
    // All data blocks so far, joined.
    std::string Data();
    bool WaitForData(const std::string& expected, int timeoutMs = 5000);
    bool WaitForCount(size_t count, int timeoutMs = 5000);
    std::vector<Notice> Notices();
    size_t Count();

    // Runs inside the callback, on the service's thread.
    std::function<void(const Notice&)> onNotice;

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Notice> notices_;
};

class ServiceTest : public ::testing::Test {
  public:
    // A folder of this test run: the store, the lock folder and files of the tests.
    static std::string scratch;

  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Adds a port of a connection type (4 NET, 1 COM, 3 USB, ...) to the store with its
    // "/PortName"; returns its device name.
    std::u16string AddPort(uint32_t type, const std::string& portName);
    std::u16string AddNetworkPort(const std::string& address) { return AddPort(4, address); }
    void SetPortNumber(const std::u16string& device, uint32_t number, uint32_t value);
    void SetPortString(const std::u16string& device, uint32_t number, const std::string& value);
    void SetCustomNumber(const std::u16string& device, const char16_t* name, uint32_t value);
    uint64_t OpenPort(const std::u16string& device);
    uint64_t Property(uint64_t handle, uint32_t id);

    static ServiceApi svt;
    static std::string serviceLibrary;
    // Outlive TearDown, which closes the handles and so ends their callbacks.
    Recorder first, second, third;
    std::vector<uint64_t> opened;
};

const std::string& ServiceTestScratch();
