/*
 * Loads the port setup and service libraries once per process and gives tests ports to open and a
 * record of what the service reports. The first suite makes a scratch folder, points the
 * environment at it and only then loads the libraries, filling static function pointers that later
 * suites reuse. Each test runs between Initialize and Terminate, adds ports to the store, and
 * opens them through OpenPort, which leaves the closing to TearDown. Notices enter a Recorder
 * through its static callback, and tests wait on its condition variable until the recorded notices
 * satisfy them.
 */
#include "service_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "platform/loader.h"
#include "platform/wide.h"
#include "quorvex/abi/portsetup.h"

ServiceApi ServiceTest::svt;
std::string ServiceTest::scratch;
std::string ServiceTest::serviceLibrary;

namespace {

using portsetup::AddPortFn;
using SetNumberFn = portsetup::SetPortConfigNumberFn;
using SetStringFn = portsetup::SetPortConfigStringFn;
using SetCustomNumberFn = portsetup::SetCustomValueNumberFn;

// Null until SetUpTestSuite has loaded the port setup library; the port helpers below call through
// them.
AddPortFn addPort;
SetNumberFn setNumber;
SetStringFn setString;
SetCustomNumberFn setCustomNumber;

// T is deduced from the pointer to be filled, so the cast follows the declared type. The assertion
// returns from this function only: a missing name is reported, and the caller goes on with its
// next lookup.
template <typename T>
void Find(qvx::Module library, const char* name, T* function) {
    *function = reinterpret_cast<T>(qvx::GetProcAddress(library, name));
    ASSERT_NE(*function, nullptr) << name;
}

// Widens byte by byte without decoding UTF-8, so only ASCII text keeps its meaning.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Removes the test run's store and lock folder once every test has ended (and with it the service).
class ScratchCleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        // The path is empty when no suite got as far as making the folder. The error_code overload
        // keeps a failed removal from throwing.
        if (!ServiceTestScratch().empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(ServiceTestScratch(), ignored);
        }
    }
};

::testing::Environment* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace

const std::string& ServiceTestScratch() {
    return ServiceTest::scratch;
}

// Copies the values and the data into the notice, so the record does not depend on the caller's
// pointers after the return. A null pointer leaves its part empty.
uint32_t Recorder::Callback(uint32_t code, uint32_t count, const uint32_t* values, uint32_t size,
                            const void* data, void* context) {
    auto* recorder = static_cast<Recorder*>(context);
    Notice notice{code, {}, {}};
    if (values != nullptr)
        notice.values.assign(values, values + count);
    if (data != nullptr)
        notice.data.assign(static_cast<const char*>(data), size);
    // Runs before the notice is stored and without the mutex, so the handler may call the
    // recorder's locking methods, and a waiter that sees the notice knows its handler has
    // finished.
    if (recorder->onNotice)
        recorder->onNotice(notice);
    {
        std::lock_guard<std::mutex> guard(recorder->mutex_);
        recorder->notices_.push_back(notice);
    }
    recorder->arrived_.notify_all();
    return 0;
}

// Looks through the whole record each time, so a notice that came before the call counts at once.
// The mutex is held while match runs, so match must not call the recorder's locking methods.
bool Recorder::WaitFor(const std::function<bool(const Notice&)>& match, int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Notice& notice : notices_) {
            if (match(notice))
                return true;
        }
        return false;
    });
}

// The list must agree in length and order: a notice with {1, 2} does not satisfy a wait for {1}.
bool Recorder::WaitForValues(uint32_t code, const std::vector<uint32_t>& values, int timeoutMs) {
    return WaitFor([&](const Notice& n) { return n.code == code && n.values == values; }, timeoutMs);
}

std::string Recorder::Data() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string all;
    for (const Notice& notice : notices_)
        all += notice.data;
    return all;
}

// Compares the data of all notices joined in order of arrival, so "O" and then "K" satisfy "OK".
// The match is exact, not by prefix: with "OK!" recorded the wait goes on until the timeout.
bool Recorder::WaitForData(const std::string& expected, int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        std::string all;
        for (const Notice& notice : notices_)
            all += notice.data;
        return all == expected;
    });
}

// Counts notices of every code, including those recorded before the call.
bool Recorder::WaitForCount(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return notices_.size() >= count; });
}

// Returns a copy, which the test can examine without the lock while further notices arrive.
std::vector<Notice> Recorder::Notices() {
    std::lock_guard<std::mutex> guard(mutex_);
    return notices_;
}

size_t Recorder::Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return notices_.size();
}

void ServiceTest::SetUpTestSuite() {
    // A filled Open pointer marks the work as done by an earlier suite; without this check each
    // suite would make another folder and load again.
    if (svt.Open != nullptr)
        return;
    std::string folder = (std::filesystem::temp_directory_path() / "svtif-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place. The name goes into scratch only after
    // success, so the cleanup is given only a folder made here.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    scratch = folder;
    setenv("QUORVEX_PORT_STORE", (scratch + "/ports.db").c_str(), 1);
    setenv("QUORVEX_LOCK_DIR", (scratch + "/locks").c_str(), 1);
    setenv("ProgramFiles", QVX_TEST_PROGRAM_FILES, 1);
    // The port watcher looks every two seconds; four times faster keeps its test short.
    setenv("QUORVEX_TIME_SCALE", "4", 1);

    // By the package's names, as the library loads them (libPortSetup.so, PortSetup.DLL).
    const std::string serviceDir = QVX_TEST_SERVICE_DIR;
    qvx::Module store = qvx::LoadLibrary(qvx::Utf8ToWide(serviceDir + "/PortSetup.DLL").c_str());
    ASSERT_NE(store, nullptr) << qvx::NativeLibraryPath(
        qvx::Utf8ToWide(serviceDir + "/PortSetup.DLL").c_str());
    Find(store, "SVT_AddPort", &addPort);
    Find(store, "SVT_SetPortConfigNumber", &setNumber);
    Find(store, "SVT_SetPortConfigString", &setString);
    Find(store, "SVT_SetCustomValueNumber", &setCustomNumber);

    serviceLibrary = qvx::NativeLibraryPath(qvx::Utf8ToWide(serviceDir + "/SVTIF.DLL").c_str());
    qvx::Module library = qvx::LoadLibrary(qvx::Utf8ToWide(serviceDir + "/SVTIF.DLL").c_str());
    ASSERT_NE(library, nullptr) << serviceLibrary;
    Find(library, "SVT_Initialize", &svt.Initialize);
    Find(library, "SVT_Terminate", &svt.Terminate);
    Find(library, "SVT_RegisterCallback", &svt.RegisterCallback);
    Find(library, "SVT_UnRegisterCallback", &svt.UnRegisterCallback);
    Find(library, "SVT_Open", &svt.Open);
    Find(library, "SVT_Close", &svt.Close);
    Find(library, "SVT_Lock", &svt.Lock);
    Find(library, "SVT_Unlock", &svt.Unlock);
    Find(library, "SVT_Send", &svt.Send);
    Find(library, "SVT_ExtendFunction", &svt.ExtendFunction);
    Find(library, "SVT_GetProperty", &svt.GetProperty);
    Find(library, "SVT_SetProperty", &svt.SetProperty);
    Find(library, "SVT_GetCapability", &svt.GetCapability);
    Find(library, "SVT_CancelOperation", &svt.CancelOperation);
    Find(library, "SVT_ResumeSending", &svt.ResumeSending);
    Find(library, "SVT_ResetDevice", &svt.ResetDevice);
    Find(library, "SVT_Notify", &svt.Notify);
    Find(library, "SVT_GetSVTVersion", &svt.GetSVTVersion);
}

// The Initialize of each test is matched by the Terminate in TearDown.
void ServiceTest::SetUp() {
    ASSERT_NE(svt.Open, nullptr);
    ASSERT_EQ(svt.Initialize(), 0u);
}

void ServiceTest::TearDown() {
    // Ports are closed before the service is terminated. The result of Close is not checked, so a
    // refused handle does not fail the test by itself.
    for (uint64_t handle : opened)
        svt.Close(handle);
    EXPECT_EQ(svt.Terminate(), 0u);
}

void ServiceTest::SetPortNumber(const std::u16string& device, uint32_t number, uint32_t value) {
    EXPECT_EQ(setNumber(u"", device.c_str(), number, value), 0u);
}

void ServiceTest::SetPortString(const std::u16string& device, uint32_t number, const std::string& value) {
    EXPECT_EQ(setString(u"", device.c_str(), number, Wide(value).c_str()), 0u);
}

void ServiceTest::SetCustomNumber(const std::u16string& device, const char16_t* name, uint32_t value) {
    EXPECT_EQ(setCustomNumber(u"", device.c_str(), name, value), 0u);
}

// Entry 0 of the new port's configuration takes the type and entry 1 the port name. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::u16string ServiceTest::AddPort(uint32_t type, const std::string& portName) {
    char16_t name[260] = {};
    uint32_t count = 260;
    EXPECT_EQ(addPort(u"", &count, name), 0u);
    EXPECT_EQ(setNumber(u"", name, 0, type), 0u);
    EXPECT_EQ(setString(u"", name, 1, Wide(portName).c_str()), 0u);
    // Re-connect quickly so the recovery tests stay short.
    EXPECT_EQ(setCustomNumber(u"", name, u"SVTIF.ReconnectInterval", 40), 0u);
    return name;
}

uint64_t ServiceTest::OpenPort(const std::u16string& device) {
    uint64_t handle = 0;
    EXPECT_EQ(svt.Open(u"", device.c_str(), u"XRN", 1, &handle), 0u);
    EXPECT_NE(handle, 0u);
    opened.push_back(handle);
    return handle;
}

uint64_t ServiceTest::Property(uint64_t handle, uint32_t id) {
    // A start value other than 0 shows up a call that reports success without writing: the test
    // then gets 0xDEAD, not a believable 0.
    uint64_t value = 0xDEAD;
    EXPECT_EQ(svt.GetProperty(handle, id, &value), 0u) << "property " << id;
    return value;
}
