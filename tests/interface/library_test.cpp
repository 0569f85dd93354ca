// The nine exports of the built library, loaded with dlopen into a process whose service folder
// holds the companions: handles, the dispatcher's lifetime, trace lines and the port gate.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "interface/library_loader.h"
#include "interface/port_registration.h"
#include "interface/test_support.h"

namespace {

// Drives one loaded copy of the library through its exports and checks return codes, output
// values, callback events and the trace lines left in the scratch folder. A global environment
// prepares that folder, loads the library and starts a local TCP peer; the tests then register
// network ports that lead to the peer and open them by name. Callback events collect in gEvents
// under gMutex. The library and its handle counter live on from one test to the next, so the
// literal handle numbers in the first test hold only while nothing has opened a port before it.
std::string gScratch;
qvxtest::QuorvexLibrary gLibrary;
qvxtest::TcpPeer* gPeer = nullptr;

class LibraryEnvironment : public ::testing::Environment {
  public:
    // The scratch environment comes before Load because loading already runs the library's process
    // attach. If Load fails, the assertion leaves SetUp with gPeer still null, googletest skips
    // the tests, and the delete in TearDown does nothing.
    void SetUp() override {
        gScratch = qvxtest::PrepareScratchEnvironment("library", "20");
#if defined(_WIN32)
        ASSERT_TRUE(gLibrary.Load()) << "LoadLibrary: error " << ::GetLastError();
#else
        ASSERT_TRUE(gLibrary.Load()) << dlerror();
#endif
        gPeer = new qvxtest::TcpPeer;
    }
    void TearDown() override {
        delete gPeer;
    }
};
// Registered during static initialization, so it is in place before the tests start. Googletest
// takes ownership of the object; it must not be deleted here.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

std::u16string NetworkPort(uint32_t deviceType = 1) {
    return qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(gPeer->Port())), deviceType);
}

// Cuts each UTF-16 unit down to one char, which is right only for ASCII text such as the port
// names used here.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

std::mutex gMutex;
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> gEvents;

// Copies the payload, so a recorded event doesn't depend on the caller's buffer after the return.
// Null data is stored as an empty vector, whatever the size says.
uint32_t Record(uint64_t, uint32_t kind, const void* data, uint32_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> hold(gMutex);
    gEvents.push_back({kind, bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{}});
    return 0;
}

}  // namespace

// Runs first: the handle counter starts at 1 in a fresh process.
TEST(LibraryTest, HandlesAndTheDispatcherLifetime) {
    uint32_t value = 0;
    EXPECT_EQ(gLibrary.Ioctl(1, 0x40040002, nullptr, 0, &value, 4, nullptr), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(gLibrary.SendReceive(1, &value, 4, nullptr, 0, 0, nullptr, 0, nullptr), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(gLibrary.RegisterCallback(1, 0x50001, Record, 0), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(gLibrary.UnRegisterCallback(1, 0x50001, Record, 0), QVX_E_INVALID_HANDLE);

    const std::u16string device = NetworkPort();
    const std::u16string name = qvxtest::LocalName(device);
    const std::string n = Narrow(name);
    QvxHandle handle = 0;
    EXPECT_EQ(gLibrary.Open(name.c_str(), nullptr, 1), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(gLibrary.Open(nullptr, nullptr, 1), QVX_E_INVALID_PARAMETER);
    // A recognisable start value shows that a refused Open leaves the caller's handle untouched.
    // It also turns up in the trace, as 77.
    handle = 0x77;
    EXPECT_EQ(gLibrary.Open(nullptr, &handle, 1), QVX_E_FAILURE);
    EXPECT_EQ(handle, 0x77u);
    // Handle 1 is still unknown, so the refused calls so far have not registered an instance under
    // it.
    EXPECT_EQ(gLibrary.Ioctl(1, 0x40040002, nullptr, 0, &value, 4, nullptr), QVX_E_INVALID_HANDLE);
    // Over-long names are refused without reading past a name buffer (this one is not even
    // terminated within the characters a name may have).
    std::u16string overLong(259, u'Q');
    EXPECT_EQ(gLibrary.Open(overLong.c_str(), &handle, 1), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(gLibrary.Open(overLong.c_str(), nullptr, 1), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(gLibrary.SelectFeature(overLong.c_str(), 1), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(handle, 0x77u);

    // The different start values keep the entry trace lines apart (0, 10, 20), so each can be
    // expected exactly once below.
    QvxHandle first = 0, second = 0x10, refused = 0x99, fourth = 0x20;
    ASSERT_EQ(gLibrary.Open(name.c_str(), &first, 1), 0u);
    ASSERT_EQ(gLibrary.Open(name.c_str(), &second, 1), 0u);
    const std::u16string displayOnly = qvxtest::LocalName(NetworkPort(2));
    qvxtest::SetPortNumber(displayOnly.substr(10), u"Port.XRN5Registering", 0);
    // This refused Open still uses up a number: the handles before it are 1 and 2, and the next
    // successful one is 4, not 3.
    EXPECT_EQ(gLibrary.Open(displayOnly.c_str(), &refused, 0), QVX_E_FAILURE);
    ASSERT_EQ(gLibrary.Open(name.c_str(), &fourth, 1), 0u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(refused, 0x99u);
    EXPECT_EQ(fourth, 4u);

    EXPECT_EQ(gLibrary.Close(first), 0u);
    EXPECT_EQ(gLibrary.Lock(second, 1000), 0u);
    EXPECT_EQ(gLibrary.Unlock(second), 0u);
    // Only the handle's validity matters here: closing the first handle must not invalidate the
    // second, whatever else the request returns.
    EXPECT_NE(gLibrary.Ioctl(second, 0x40040002, nullptr, 0, &value, 4, nullptr), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(gLibrary.Close(second), 0u);
    EXPECT_EQ(gLibrary.Close(fourth), 0u);
    EXPECT_EQ(gLibrary.Ioctl(second, 0x40040002, nullptr, 0, &value, 4, nullptr), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(gLibrary.RegisterCallback(second, 0x50001, Record, 0), QVX_E_INVALID_HANDLE);
    // For an unknown handle Close answers with a different code than Lock and Unlock do. The trace
    // shows the 99 in hex in the handle column (63) and in decimal among the arguments.
    EXPECT_EQ(gLibrary.Close(99), QVX_E_INVALID_PARAMETER);
    EXPECT_EQ(gLibrary.Lock(99, 5), QVX_E_INVALID_HANDLE);
    EXPECT_EQ(gLibrary.Unlock(99), QVX_E_INVALID_HANDLE);

    const auto lines = qvxtest::ReadTraceLines(gScratch);
    const std::string d = Narrow(displayOnly);
    for (const std::string& expected : {
             "->,,,Qvx_Open," + n + ",NULL,1",
             "<-,,80000003,Qvx_Open," + n + ",NULL,1",
             std::string("->,,,Qvx_Open,NULL,NULL,1"),
             std::string("<-,,80000003,Qvx_Open,NULL,NULL,1"),
             std::string("->,,,Qvx_Open,NULL,77,1"),
             std::string("<-,,80060004,Qvx_Open,NULL,77,1"),
             "->,,,Qvx_Open," + n + ",0,1",
             "<-,1,00000000,Qvx_Open," + n + ",00000001,1",
             "->,,,Qvx_Open," + n + ",10,1",
             "<-,2,00000000,Qvx_Open," + n + ",00000002,1",
             "->,,,Qvx_Open," + n + ",20,1",
             "<-,4,00000000,Qvx_Open," + n + ",00000004,1",
             "<-,,80060004,Qvx_Open," + d + ",99,0,<80000003>",
             "--,4,,Open," + n + ",->," + n.substr(10) + ",1",
             std::string("->,1,,Qvx_Close,1"),
             std::string("<-,1,00000000,Qvx_Close,1"),
             std::string("--,1,,Close_UnRegisterCallbackALL"),
             std::string("->,2,,Qvx_Lock,2,1000"),
             std::string("<-,2,00000000,Qvx_Lock,2,1000"),
             std::string("->,2,,Qvx_Unlock,2"),
             std::string("<-,2,00000000,Qvx_Unlock,2"),
             std::string("<-,63,80000003,Qvx_Close,99,"),
             std::string("<-,63,80000001,Qvx_Lock,99,5"),
             std::string("<-,63,80000001,Qvx_Unlock,99"),
         }) {
        EXPECT_EQ(qvxtest::CountLines(lines, expected), 1u) << expected;
    }
}

TEST(LibraryTest, MonitoringOffGivesThePortBackAfterTheLastUnlock) {
    const std::u16string name = qvxtest::LocalName(NetworkPort());
    qvxtest::SetPortNumber(name.substr(10), u"Control.MonitoringStatus", 0);
    ASSERT_EQ(gLibrary.SelectFeature(name.c_str(), 1), 0u);
    QvxHandle handle = 0;
    ASSERT_EQ(gLibrary.Open(name.c_str(), &handle, 1), 0u);
    const uint32_t h = uint32_t(handle);
    for (uint32_t kind : {0x40002u, 0x60001u, 0x50001u, 0x50002u})
        ASSERT_EQ(gLibrary.RegisterCallback(handle, kind, Record, 5), 0u);
    ASSERT_EQ(gLibrary.Lock(handle, 1000), 0u);
    ASSERT_EQ(gLibrary.Lock(handle, 1000), 0u);
    EXPECT_EQ(gLibrary.Unlock(handle), 0u);
    {
        // Drops everything recorded up to the first Unlock, so the events checked below come after
        // it. The lock is released before the next Unlock, since Record takes the same
        // non-recursive mutex and could otherwise deadlock.
        std::lock_guard<std::mutex> hold(gMutex);
        gEvents.clear();
    }
    EXPECT_EQ(gLibrary.Unlock(handle), 0u);
    {
        std::lock_guard<std::mutex> hold(gMutex);
        // Must stop the test when there are fewer than four events, because end() - 4 below would
        // otherwise point before the start of the vector.
        ASSERT_GE(gEvents.size(), 4u);
        const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected = {
            {0x40002, {1, 0, 0, 0}}, {0x60001, {0, 0, 0, 0}}, {0x50001, {0, 0, 0, 0}}, {0x50002, {0, 0}}};
        // Compares only the last four, in order, so other events may come before them. The
        // payloads are raw bytes: {1, 0, 0, 0} is a little-endian 32-bit 1, and kind 0x50002
        // carries two bytes instead of four.
        const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> last(gEvents.end() - 4, gEvents.end());
        EXPECT_EQ(last, expected);
    }
    // Released: a further Unlock has nothing to give back.
    EXPECT_EQ(gLibrary.Unlock(handle), QVX_E_FAILURE);
    EXPECT_EQ(gLibrary.UnRegisterCallback(handle, 0x40002, Record, 5), 0u);
    // Three of the four callbacks are still registered at this point, and Close must succeed all
    // the same.
    EXPECT_EQ(gLibrary.Close(handle), 0u);
    gLibrary.SelectFeature(name.c_str(), 0);
    const auto lines = qvxtest::ReadTraceLines(gScratch);
    EXPECT_EQ(qvxtest::CountLines(lines, "--,,,Qvx_SelectFeature," + Narrow(name) + ",00000001"), 1u);
    char registered[128];
    // The handle appears twice, first in hex and then in decimal, so handle 26 would give 1A and
    // 26. Of the callback's address only the low 32 bits are traced.
    std::snprintf(registered, sizeof(registered), "--,%X,,Qvx_RegisterCallback,%d,%08x,%x,%x", h, int(h),
                  0x50002u, uint32_t(uintptr_t(reinterpret_cast<void*>(Record))), 5u);
    EXPECT_EQ(qvxtest::CountLines(lines, registered), 1u);
}

TEST(LibraryTest, SendReceiveTracesItsArguments) {
    const std::u16string name = qvxtest::LocalName(NetworkPort());
    QvxHandle handle = 0;
    ASSERT_EQ(gLibrary.Open(name.c_str(), &handle, 1), 0u);
    // Not locked: refused after the readiness wait is bypassed.
    uint32_t bypass = 2;
    ASSERT_EQ(gLibrary.Ioctl(handle, 0x60060005, &bypass, 4, nullptr, 0, nullptr), 0u);
    uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(gLibrary.SendReceive(handle, data, 3, nullptr, 0x50011, 700, nullptr, 0, nullptr),
              QVX_E_NOT_LOCKED);
    ASSERT_EQ(gLibrary.Lock(handle, 1000), 0u);
    uint64_t written = 0;
    // Counted before the send, so that bytes the peer already holds can't satisfy the wait for
    // three more.
    const size_t before = gPeer->Received().size();
    EXPECT_EQ(gLibrary.SendReceive(handle, data, 3, &written, 0, 2000, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(written, 3u);
    EXPECT_TRUE(gPeer->WaitForBytes(before + 3, 3000));
    bypass = 1;
    gLibrary.Ioctl(handle, 0x60060005, &bypass, 4, nullptr, 0, nullptr);
    EXPECT_EQ(gLibrary.Close(handle), 0u);
    const uint32_t h = uint32_t(handle);
    char line[256];
    // This is the return line of the refused call, not of the successful one: flags 0x50011 appear
    // as 00050011, the 700 as 2bc in hex, and null pointers as 0.
    std::snprintf(line, sizeof(line), "<-,%X,%08x,Qvx_SendReceive,%d,%x,%d,%x,%08x,%x,%x,%d,%x", h,
                  0x80010000u, int(h), uint32_t(uintptr_t(data)), 3, 0u, 0x50011u, 700u, 0u, 0, 0u);
    EXPECT_EQ(qvxtest::CountLines(qvxtest::ReadTraceLines(gScratch), line), 1u);
}

// On Windows the exports_* tests read the module's export table instead.
#if !defined(_WIN32)
TEST(LibraryTest, OnlyTheNineExportsAreVisible) {
    const std::string command = "nm -D --defined-only " + qvxtest::QuorvexLibrary::Path();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> symbols;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string text(buffer);
        const size_t space = text.find_last_of(' ');
        // Takes the text between the last space and the line end. For "0000000000001139 T
        // Qvx_Open" the last space is at 18 and the last character at 26, which gives 8
        // characters, "Qvx_Open".
        symbols.insert(text.substr(space + 1, text.find_last_not_of("\n") - space));
    }
    pclose(pipe);
    const std::set<std::string> expected = {"Qvx_Open",
                                            "Qvx_Close",
                                            "Qvx_Lock",
                                            "Qvx_Unlock",
                                            "Qvx_SendReceive",
                                            "Qvx_Ioctl",
                                            "Qvx_RegisterCallback",
                                            "Qvx_UnRegisterCallback",
                                            "Qvx_SelectFeature"};
    // Comparing whole sets catches an extra symbol as well as a missing one. If nm can't run, the
    // set stays empty and the test fails here.
    EXPECT_EQ(symbols, expected);
}
#endif
