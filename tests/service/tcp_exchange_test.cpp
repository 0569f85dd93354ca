// The binding against the package's real service and port setup libraries: a network port set up
// through CPortInfo, opened, locked and written through CSVTIF, with a TCP peer of the test's own
// that answers; the answer comes back through the receive callback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/wide.h"
#include "port/port_info.h"
#include "service/port_setup_library.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;

// Accepts one connection, reads until it has `expect` bytes, answers `reply`.
class TcpPeer {
  public:
    // Binding to port 0 lets the system pick a free port, and getsockname reads the chosen number
    // back so that the test can build the address from it. The socket already listens when the
    // constructor returns, so a client that connects before Serve reaches accept waits in the
    // queue.
    TcpPeer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // A std::thread destroyed while still joinable ends the process, so the worker is joined
    // first. After the test's own join, joinable() is false and only the listener is closed.
    ~TcpPeer() {
        if (worker.joinable())
            worker.join();
        close(listener);
    }
    // The thread works on this object, so the object must outlive it. The received member has no
    // lock: read it only after joining worker.
    void Serve(size_t expect, std::string reply) {
        worker = std::thread([this, expect, reply] {
            int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                return;
            char buffer[256];
            // TCP keeps no message borders, so the request may come in several pieces. A closed
            // connection (0) or an error (-1) ends the loop early, and the reply is still sent.
            while (received.size() < expect) {
                ssize_t n = read(connection, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                received.append(buffer, size_t(n));
            }
            // A failed write leaves its mark in received, which makes the test's final comparison
            // with the request fail.
            if (write(connection, reply.data(), reply.size()) < 0)
                received += "<write failed>";
            // Keep the connection until the client closes it.
            while (read(connection, buffer, sizeof buffer) > 0) {
            }
            close(connection);
        });
    }
    int listener = -1;
    uint16_t port = 0;
    std::string received;
    std::thread worker;
};

// The callback and the waiting test both touch bytes only while holding mutex.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes;
};

// The context is the Received object given at registration. A call without data appends nothing
// but still wakes the waiter, which then checks its condition again.
uint32_t OnReceive(uint32_t, uint32_t, const uint32_t*, uint32_t size, const void* data, void* context) {
    auto* received = static_cast<Received*>(context);
    std::lock_guard<std::mutex> lock(received->mutex);
    if (data != nullptr)
        received->bytes.append(static_cast<const char*>(data), size);
    received->changed.notify_all();
    return 0;
}

TEST(RealService, ExchangesBytesWithATcpPeer) {
    fs::path folder = fs::temp_directory_path() / ("bindings-tcp-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Both variables are set before the libraries are loaded, so code that reads them at load time
    // already sees the test's values.
    setenv("QUORVEX_PORT_STORE", (folder / "ports.db").c_str(), 1);
    setenv("ProgramFiles", QVX_TEST_PROGRAM_FILES, 1);
    ASSERT_TRUE(LoadPortSetupLibrary()) << "libPortSetup.so not found in " << QVX_TEST_SERVICE_DIR;
    ASSERT_TRUE(LoadServiceLibrary()) << "libSVTIF.so not found in " << QVX_TEST_SERVICE_DIR;

    QvxChar device[kMaxPath] = {};
    // Goes in as the capacity of device, in characters.
    uint32_t count = kMaxPath;
    ASSERT_EQ(gPortSetupApi.SVT_AddPort(u"", &count, device), 0u);
    TcpPeer peer;
    CPortInfo info(nullptr);
    info.SetPortName((u"pipe://QK/" + std::u16string(device)).c_str());
    ASSERT_EQ(info.SetNumberProperty(nullptr, u"/PortType", 4), 0u);
    std::u16string address = Utf8ToWide("127.0.0.1:" + std::to_string(peer.port));
    ASSERT_EQ(info.SetStringProperty(nullptr, u"/PortName", address.c_str()), 0u);

    // The hex escapes stop at '@' and 'O', which are not hex digits, so the request is 8 bytes
    // long and the reply 4.
    const std::string request = "\x1b@hello\n";
    peer.Serve(request.size(), "\x10\x04OK");

    CSVTIF binding;
    ASSERT_EQ(binding.OpenPort(u"", device, 1, u"XRN"), 0u);
    ASSERT_NE(binding.GetPortHandle(), 0u);
    Received received;
    ASSERT_NE(gServiceApi.SVT_RegisterCallback, nullptr);
    gServiceApi.SVT_RegisterCallback(0, binding.GetPortHandle(), &OnReceive, &received);

    ASSERT_EQ(binding.LockAndWaitReady(5000), 0u);
    uint32_t sent = 0;
    EXPECT_EQ(binding.SendData(0, 1, 5000, uint32_t(request.size()), request.data(), &sent), 0u);
    EXPECT_EQ(sent, request.size());
    {
        std::unique_lock<std::mutex> lock(received.mutex);
        // The condition is checked under the lock before waiting, so a reply that has already
        // arrived is not missed, and one that comes in pieces is waited for until 4 bytes are
        // there.
        EXPECT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(10),
                                              [&] { return received.bytes.size() >= 4; }));
        EXPECT_EQ(received.bytes, "\x10\x04OK");
    }
    EXPECT_EQ(binding.UnlockWithRetry(), 0u);
    // Done while the handle is still open and before received, whose address was registered, goes
    // out of scope.
    gServiceApi.SVT_UnRegisterCallback(0, binding.GetPortHandle());
    EXPECT_EQ(binding.ClosePort(), 0u);
    EXPECT_EQ(ServiceReferenceCount(), 0u);
    peer.worker.join();  // ends once the service has closed the connection
    EXPECT_EQ(peer.received, request);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace qvx
