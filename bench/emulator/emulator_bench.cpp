// Bytes per second of print data that qvx-emulator consumes, and what a plain socket sink that
// only reads and discards takes over the same loopback in the same run. The emulator's figure
// counts a block as consumed when the process identifier sent behind it has come back, that is
// when every byte of it has been through the printer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "emulator_process.h"

namespace {

constexpr size_t kBlockBytes = 4 << 20;

// Receipt text: 47 characters and a line feed, with a style command now and then.
Bytes TextBlock() {
    Bytes block;
    int line = 0;
    while (block.size() < kBlockBytes) {
        if (line++ % 10 == 0) {
            block += Hex("1B 21 08");
        }
        block += "ITEM " + std::to_string(line % 1000) + std::string(40, '.') + "9.99\n";
    }
    return block;
}

// Raster images of 576 x 256 dots, as a logo or a rendered receipt is sent.
Bytes ImageBlock() {
    Bytes block;
    while (block.size() < kBlockBytes) {
        block += Hex("1D 76 30 00 48 00 00 01") + Bytes(72 * 256, '\x5A');
    }
    return block;
}

void ConsumeThroughEmulator(benchmark::State& state, const Bytes& block) {
    EmulatorProcess emulator;
    if (!emulator.Start({"--model", "QK-T40III"}) || !emulator.ConnectDevice()) {
        state.SkipWithError("emulator did not start");
        return;
    }
    for (auto _ : state) {
        bool echoed = false;
        emulator.Send(block);
        emulator.Ask("", &echoed, 60000);
        if (!echoed) {
            state.SkipWithError("the process identifier did not come back");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

void BM_EmulatorText(benchmark::State& state) {
    ConsumeThroughEmulator(state, TextBlock());
}
void BM_EmulatorImages(benchmark::State& state) {
    ConsumeThroughEmulator(state, ImageBlock());
}

// A sink that reads and discards, on its own thread, and tells how much it has taken.
class SocketSink {
  public:
    SocketSink() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        reader = std::thread([this] { Drain(); });
    }
    ~SocketSink() {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        reader.join();
    }
    int Port() const { return port; }
    void WaitFor(uint64_t total) {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [&] { return received >= total || ended; });
    }

  private:
    void Drain() {
        const int fd = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(65536);
        ssize_t got;
        while (fd >= 0 && (got = recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            received += static_cast<uint64_t>(got);
            arrived.notify_all();
        }
        if (fd >= 0) {
            close(fd);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        arrived.notify_all();
    }

    int listener = -1;
    int port = 0;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t received = 0;
    bool ended = false;
};

void BM_PlainSocketSink(benchmark::State& state) {
    const Bytes block = TextBlock();
    SocketSink sink;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(sink.Port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    uint64_t total = 0;
    for (auto _ : state) {
        size_t offset = 0;
        while (offset < block.size()) {
            const ssize_t sent = send(fd, block.data() + offset, block.size() - offset, MSG_NOSIGNAL);
            if (sent <= 0) {
                break;
            }
            offset += static_cast<size_t>(sent);
        }
        total += block.size();
        sink.WaitFor(total);
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

BENCHMARK(BM_EmulatorText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmulatorImages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSocketSink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
