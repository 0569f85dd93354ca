// The receiving path of the built library with its real companions: a device of the test's own
// on loopback sends bytes, the service hands them to the library, and an application's callbacks
// see them raw, recognised and assembled, while Ioctl reads the latest automatic status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "interface/library_loader.h"
#include "interface/port_registration.h"
#include "interface/test_support.h"
#include "response/recorder.h"

namespace {

using qvx::test::Entry;
using qvx::test::U32;
using qvx::test::U32s;
using Buf = std::vector<uint8_t>;

// A printer on loopback that sends what the test tells it and keeps what the library sends.
class Device {
  public:
    Device() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Device() {
        running_ = false;
        thread_.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }
    bool WaitConnected(int timeoutMs) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return client_ >= 0; });
    }
    void Send(const Buf& bytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (client_ >= 0)
            ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    size_t CountReceived(uint8_t byte) {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t n = 0;
        for (uint8_t b : received_)
            n += b == byte;
        return n;
    }

  private:
    void Serve() {
        while (running_) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> hold(mutex_);
                fds[1].fd = client_;
            }
            if (poll(fds, 2, 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int accepted = accept(listener_, nullptr, nullptr);
                std::lock_guard<std::mutex> hold(mutex_);
                if (client_ >= 0)
                    close(client_);
                client_ = accepted;
                cv_.notify_all();
            }
            if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
                uint8_t chunk[512];
                ssize_t n = recv(fds[1].fd, chunk, sizeof chunk, 0);
                std::lock_guard<std::mutex> hold(mutex_);
                if (n > 0)
                    received_.insert(received_.end(), chunk, chunk + n);
                else {
                    close(client_);
                    client_ = -1;
                }
            }
        }
        if (client_ >= 0)
            close(client_);
    }
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int client_ = -1;
    Buf received_;
};

qvx::test::Recorder gEvents;

uint32_t Record(uint64_t, uint32_t kind, const void* data, uint32_t size) {
    gEvents.Add(kind, data, size);
    return 0;
}

// The receiving path is the same for every client kind. The driver's user interface runs no device
// check: a status monitor would first ask the other clients of the device for their status for
// ten rounds of five seconds (no other client answers here), and a printer driver would talk to a
// device that only knows what each test sends.
constexpr int32_t kClientKind = QVX_CLIENT_DRIVER_UI;

class ChainTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch = qvxtest::PrepareScratchEnvironment("response-chain", nullptr);
        ASSERT_TRUE(library.Load()) << dlerror();
    }
    static qvxtest::QuorvexLibrary library;
    static std::string scratch;
};
qvxtest::QuorvexLibrary ChainTest::library;
std::string ChainTest::scratch;

std::vector<Entry> OfKinds(std::initializer_list<uint32_t> kinds) {
    return gEvents.OfKinds(kinds);
}

TEST_F(ChainTest, CallbacksSeeRawRecognisedAndAssembledRepliesAndIoctlReadsTheLatestStatus) {
    Device device;
    const std::u16string name = qvxtest::LocalName(
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(device.Port()))));
    ASSERT_NE(u"pipe://QK/", name);
    QvxHandle handle = 0;
    ASSERT_EQ(0u, library.Open(name.c_str(), &handle, kClientKind));
    for (uint32_t kind : {0x60002u, 0x50101u, 0x50001u, 0x501FEu, 0x2001Au, 0x20044u, 0x2004Au})
        ASSERT_EQ(0u, library.RegisterCallback(handle, kind, &Record, 7));
    ASSERT_TRUE(device.WaitConnected(10000));

    const Buf asb{0x14, 0x00, 0x00, 0x00};
    device.Send(asb);
    ASSERT_TRUE(gEvents.WaitForKind(0x501FE, 10000));
    ASSERT_TRUE(gEvents.WaitForKind(0x60002, 10000));
    Buf raw;
    for (const Entry& e : OfKinds({0x60002}))
        raw.insert(raw.end(), e.bytes.begin(), e.bytes.end());
    EXPECT_EQ(asb, raw);
    EXPECT_EQ((std::vector<Entry>{{0x50101, asb}, {0x50001, U32(4)}, {0x501FE, asb}}),
              OfKinds({0x50101, 0x50001, 0x501FE}));
    uint8_t latest[4] = {};
    uint64_t returned = 0;
    EXPECT_EQ(0u, library.Ioctl(handle, 0x40050001, nullptr, 0, latest, sizeof latest, &returned));
    EXPECT_EQ(4u, returned);
    EXPECT_EQ(U32(4), Buf(latest, latest + 4));

    // Replies in acknowledged blocks; the last block's flag byte has bit 0 clear but is not zero,
    // since a zero would end the block at its header.
    device.Send({0x3F, 0x72, 0x01, 0x41, 0x42, 0x00});
    device.Send({0x3F, 0x72, 0x04, 0x43, 0x44, 0x00});
    ASSERT_TRUE(gEvents.WaitForKind(0x2001A, 15000));
    device.Send({0x37, 0x75, 0x01, '1', '2', ',', '-', '3', 0x00});
    device.Send({0x37, 0x75, 0x04, ',', '4', 0x00});
    ASSERT_TRUE(gEvents.WaitForKind(0x20044, 15000));
    Buf sText{0x37, 0x74, 0x03, 'S', '1', ',', '2', ',', '3', ',', '4', ',', '5', ',', '6', ',', '7', 0x00};
    device.Send(sText);
    device.Send({0x37, 0x74, 0x04, '0', 'A', '0', 'B', 0x00});
    ASSERT_TRUE(gEvents.WaitForKind(0x2004A, 15000));

    Buf record = U32s({0, 0});
    record.resize(14);  // fNumber1, fChar1, fChar2, fNumber2, fNumber3 all zero
    Buf numbers = U32s({1, 2, 3, 4, 5, 6, 7, 2});
    record.insert(record.end(), numbers.begin(), numbers.end());
    record.push_back(0x0A);
    record.push_back(0x0B);
    EXPECT_EQ(
        (std::vector<Entry>{
            {0x2001A, {0x41, 0x42, 0x43, 0x44}}, {0x20044, U32s({12, uint32_t(-3), 4})}, {0x2004A, record}}),
        OfKinds({0x2001A, 0x20044, 0x2004A}));
    const auto lines = qvxtest::ReadTraceLines(scratch);
    EXPECT_TRUE(qvxtest::HasLineContaining(
        lines, "--,,,ResponseDataParse,ResponseEvent[00050001],ResponseType[000501fe]"));
    EXPECT_TRUE(qvxtest::HasLineContaining(
        lines, "--,,,ResponseDataParse,ResponseEvent[0005001a],ResponseType[000501ff]"));
    // Every block of those replies was acknowledged to the device.
    for (int i = 0; i < 500 && device.CountReceived(0x06) < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(6u, device.CountReceived(0x06));

    EXPECT_EQ(0u, library.Close(handle));
}

// The service reports a device that goes away as power off and a lost connection: both arrive
// as status events and the power state is readable.
TEST_F(ChainTest, LostDeviceArrivesAsPowerOffAndDisconnection) {
    gEvents.Clear();
    auto device = std::make_unique<Device>();
    const std::u16string name = qvxtest::LocalName(
        qvxtest::AddPort(4, qvxtest::ToWide("127.0.0.1:" + std::to_string(device->Port()))));
    QvxHandle handle = 0;
    ASSERT_EQ(0u, library.Open(name.c_str(), &handle, kClientKind));
    for (uint32_t kind : {0x60001u, 0x10003u})
        ASSERT_EQ(0u, library.RegisterCallback(handle, kind, &Record, 8));
    ASSERT_TRUE(device->WaitConnected(10000));
    device.reset();
    bool off = false;
    for (int i = 0; i < 1000 && !off; ++i) {
        for (const Entry& e : OfKinds({0x60001}))
            off = off || e.bytes == U32(2);
        if (!off)
            gEvents.WaitFor(gEvents.Size() + 1, 20);
    }
    EXPECT_TRUE(off);
    ASSERT_TRUE(gEvents.WaitForKind(0x10003, 10000));
    EXPECT_EQ(U32(2), OfKinds({0x10003}).front().bytes);
    EXPECT_EQ(0u, library.Close(handle));
}

}  // namespace
