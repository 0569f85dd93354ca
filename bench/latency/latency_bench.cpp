// How long an automatic status takes from the service's receive callback to the application's
// callback, whole and hop by hop, beside what the thread starts and wake-ups on that path cost
// bare, measured in the same run.
//
// The path: OnReceiveData stores the bytes and wakes the parser; the parser posts 0x50101, 0x50001
// and 0x501FE; the queue thread hands each to a delivery thread of its own, one after the other (the
// delivery of 0x50101 has ended before the one of 0x50001 starts); the dispatcher starts a thread
// for the callback. Three thread starts lie on it, and three wake-ups (parser, queue thread, queue
// thread again when the first delivery ends). The status is sent to a port at rest: the next one
// goes when the deliveries of the last have ended, as a printer reports a change of its state.
//
// Six threads live and end for each status in all: besides the three on the path, the worker that
// hands the received bytes over as 0x60002 (beside the path, from the start) and the delivery of
// 0x501FE with its callback (after the path). The bare skeleton baseline runs exactly these six
// thread lives, in the same order and on the same stack size, with nothing else: what the kernel's
// thread starts and ends cost at that concurrency, for one sender and for 16 at once.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../ratio_report.h"
#include "control/dispatcher_host.h"
#include "control/input_output_control.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "response/receive_data_buffer.h"
#include "response/response_manager.h"
#include "response/response_parse.h"

namespace {

using namespace qvx;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStatusBack = 0x50001;
constexpr uint32_t kStatusResponse = 0x501FE;
constexpr uint8_t kStatus[4] = {0x14, 0x00, 0x00, 0x00};

double Micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

void ReportLatency(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One flag with its time, set on one thread and awaited on another.
struct Arrival {
    std::mutex mutex;
    std::condition_variable cv;
    bool seen = false;
    Clock::time_point at;

    void Mark() {
        Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(mutex);
        at = now;
        seen = true;
        cv.notify_all();
    }
    Clock::time_point Await() {
        std::unique_lock<std::mutex> guard(mutex);
        cv.wait(guard, [&] { return seen; });
        seen = false;
        return at;
    }
};

// A port instance's receiving side on the library's dispatcher, with an application callback for
// the automatic status and one for the generic status response that follows it (when that one
// has run, every delivery of the status is over and the port is at rest again).
struct Port {
    Arrival status;
    Arrival drained;
    CResponseManager manager;
    std::shared_ptr<CInputOutputControl> dispatcher;
    uint64_t handle;

    static uint32_t OnStatus(uint64_t context, uint32_t, const void*, uint32_t) {
        reinterpret_cast<Port*>(context)->status.Mark();
        return 0;
    }
    static uint32_t OnDrained(uint64_t context, uint32_t, const void*, uint32_t) {
        reinterpret_cast<Port*>(context)->drained.Mark();
        return 0;
    }

    Port(std::shared_ptr<CInputOutputControl> shared, uint64_t h) : dispatcher(std::move(shared)), handle(h) {
        dispatcher->RegisterCallback(handle, kStatusBack, &OnStatus, reinterpret_cast<uint64_t>(this));
        dispatcher->RegisterCallback(handle, kStatusResponse, &OnDrained, reinterpret_cast<uint64_t>(this));
        manager.Start(handle, MakeDispatcherHost(dispatcher.get()));
    }
    ~Port() {
        manager.Exit();
        manager.CleanupHandle(1);
        dispatcher->RemoveAllCallbacks(handle);
    }

    // One status, received to its callback.
    double Once() {
        const Clock::time_point start = Clock::now();
        CResponseManager::OnReceiveData(0, 0, nullptr, sizeof(kStatus), kStatus, manager.ReceiveContext());
        const Clock::time_point at = status.Await();
        drained.Await();
        return Micros(start, at);
    }
};

void BM_ReceiveToCallback(benchmark::State& state) {
    auto dispatcher = std::make_shared<CInputOutputControl>();
    Port port(dispatcher, 1);
    std::vector<double> micros;
    for (auto _ : state)
        micros.push_back(port.Once());
    ReportLatency(state, micros);
}
BENCHMARK(BM_ReceiveToCallback)->Iterations(3000)->UseRealTime();

// Several ports of one process (4, 16) receiving at the same time, each at its own pace as above.
void BM_ReceiveToCallbackPortsAtOnce(benchmark::State& state) {
    auto dispatcher = std::make_shared<CInputOutputControl>();
    std::vector<std::unique_ptr<Port>> ports;
    const int portsAtOnce = int(state.range(0));
    for (int i = 0; i < portsAtOnce; ++i)
        ports.push_back(std::make_unique<Port>(dispatcher, uint64_t(i + 1)));
    std::vector<double> micros;
    for (auto _ : state) {
        std::vector<std::vector<double>> each(portsAtOnce);
        std::vector<std::thread> senders;
        for (int i = 0; i < portsAtOnce; ++i) {
            senders.emplace_back([&, i] {
                for (int n = 0; n < 200; ++n)
                    each[size_t(i)].push_back(ports[size_t(i)]->Once());
            });
        }
        for (std::thread& sender : senders)
            sender.join();
        for (const auto& list : each)
            micros.insert(micros.end(), list.begin(), list.end());
    }
    ports.clear();
    ReportLatency(state, micros);
}
BENCHMARK(BM_ReceiveToCallbackPortsAtOnce)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Hop: received bytes stored to the parser's post of the status (the parser's wake-up and step).
void BM_HopReceiveToParsed(benchmark::State& state) {
    struct Sink {
        Arrival parsed;
        static void Post(void* context, uint32_t code, CEventData* payload) {
            delete payload;
            if (code == kStatusBack)
                static_cast<Sink*>(context)->parsed.Mark();
        }
    } sink;
    CReceiveDataBuffer buffer;
    buffer.CreateEvents();
    CResponseParse parser;
    parser.Wire(&buffer, ParseSink{&sink, &Sink::Post, nullptr});
    parser.PrepareStart();
    parser.StartParsing();
    std::vector<double> micros;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        buffer.AddData(kStatus, sizeof(kStatus));
        micros.push_back(Micros(start, sink.parsed.Await()));
    }
    parser.Exit();
    ReportLatency(state, micros);
}
BENCHMARK(BM_HopReceiveToParsed)->Iterations(3000)->UseRealTime();

// Hop: DispatchEvent to the callback running on its thread.
void BM_HopDispatchToCallback(benchmark::State& state) {
    auto dispatcher = std::make_shared<CInputOutputControl>();
    static Arrival arrival;
    dispatcher->RegisterCallback(
        1, kStatusBack,
        [](uint64_t, uint32_t, const void*, uint32_t) -> uint32_t {
            arrival.Mark();
            return 0;
        },
        0);
    std::vector<double> micros;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        dispatcher->DispatchEvent(kStatusBack, kStatus, sizeof(kStatus), 1, nullptr);
        micros.push_back(Micros(start, arrival.Await()));
    }
    dispatcher->RemoveAllCallbacks(1);
    ReportLatency(state, micros);
}
BENCHMARK(BM_HopDispatchToCallback)->Iterations(3000)->UseRealTime();

// Hop: a platform thread start, from BeginThread to the thread running.
void BM_HopPlatformThreadStart(benchmark::State& state) {
    static Clock::time_point at;
    std::vector<double> micros;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Handle thread = BeginThread(
            [](void*) -> uint32_t {
                at = Clock::now();
                return 0;
            },
            nullptr);
        WaitForSingleObject(thread, kInfinite);
        CloseHandle(thread);
        micros.push_back(Micros(start, at));
    }
    ReportLatency(state, micros);
}
BENCHMARK(BM_HopPlatformThreadStart)->Iterations(3000)->UseRealTime();

// Hop: a platform event set to a waiting thread awake.
void BM_HopPlatformEventWake(benchmark::State& state) {
    Handle go = CreateEvent(false);
    Handle back = CreateEvent(false);
    std::atomic<bool> stop{false};
    Clock::time_point at;
    std::thread waiter([&] {
        for (;;) {
            WaitForSingleObject(go, kInfinite);
            at = Clock::now();
            ResetEvent(go);
            if (stop.load())
                return;
            SetEvent(back);
        }
    });
    std::vector<double> micros;
    for (auto _ : state) {
        ResetEvent(back);
        const Clock::time_point start = Clock::now();
        SetEvent(go);
        WaitForSingleObject(back, kInfinite);
        micros.push_back(Micros(start, at));
    }
    stop.store(true);
    SetEvent(go);
    waiter.join();
    CloseHandle(go);
    CloseHandle(back);
    ReportLatency(state, micros);
}
BENCHMARK(BM_HopPlatformEventWake)->Iterations(3000)->UseRealTime();

void BM_BareHandOffToWaitingThread(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    bool posted = false, stop = false, seen = false;
    Clock::time_point at;
    std::thread worker([&] {
        std::unique_lock<std::mutex> guard(mutex);
        for (;;) {
            cv.wait(guard, [&] { return posted || stop; });
            if (stop)
                return;
            posted = false;
            at = Clock::now();
            seen = true;
            cv.notify_all();
        }
    });
    std::vector<double> micros;
    for (auto _ : state) {
        std::unique_lock<std::mutex> guard(mutex);
        seen = false;
        const Clock::time_point start = Clock::now();
        posted = true;
        cv.notify_all();
        cv.wait(guard, [&] { return seen; });
        micros.push_back(Micros(start, at));
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        stop = true;
    }
    cv.notify_all();
    worker.join();
    ReportLatency(state, micros);
}
BENCHMARK(BM_BareHandOffToWaitingThread)->Iterations(3000)->UseRealTime();

void BM_BareNewThreadPerEvent(benchmark::State& state) {
    std::vector<double> micros;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Clock::time_point at;
        std::thread t([&] { at = Clock::now(); });
        t.join();
        micros.push_back(Micros(start, at));
    }
    ReportLatency(state, micros);
}
BENCHMARK(BM_BareNewThreadPerEvent)->Iterations(3000)->UseRealTime();

// The thread structure of one status on bare threads (1 MiB stacks, as the platform's): a worker
// beside the path; on the path a delivery that ends, then a delivery that starts the callback's
// thread (the measured point); after it a delivery with a callback of its own.
class Skeleton {
  public:
    Skeleton() {
        pthread_attr_init(&attributes_);
        pthread_attr_setstacksize(&attributes_, size_t(1) << 20);
    }
    ~Skeleton() { pthread_attr_destroy(&attributes_); }

    double Once() {
        const Clock::time_point start = Clock::now();
        pthread_t worker = Start(&Nothing, nullptr);
        Join(Start(&Nothing, nullptr));
        Clock::time_point at;
        Join(Start(&DeliverWithCallback, &at));
        Clock::time_point after;
        Join(Start(&DeliverWithCallback, &after));
        Join(worker);
        return Micros(start, at);
    }

  private:
    struct Delivery {
        Skeleton* self;
        Clock::time_point* at;
    };
    static void* Nothing(void*) { return nullptr; }
    static void* Callback(void* at) {
        *static_cast<Clock::time_point*>(at) = Clock::now();
        return nullptr;
    }
    static void* DeliverWithCallback(void* argument) {
        auto* delivery = static_cast<Delivery*>(argument);
        delivery->self->Join(delivery->self->Start(&Callback, delivery->at));
        delete delivery;
        return nullptr;
    }
    pthread_t Start(void* (*body)(void*), void* argument) {
        if (body == &DeliverWithCallback)
            argument = new Delivery{this, static_cast<Clock::time_point*>(argument)};
        pthread_t thread{};
        if (pthread_create(&thread, &attributes_, body, argument) != 0)
            std::abort();
        return thread;
    }
    void Join(pthread_t thread) { pthread_join(thread, nullptr); }

    pthread_attr_t attributes_;
};

void BM_BareThreadSkeleton(benchmark::State& state) {
    const int atOnce = int(state.range(0));
    std::vector<double> micros;
    for (auto _ : state) {
        std::vector<std::vector<double>> each(atOnce);
        std::vector<std::thread> senders;
        for (int i = 0; i < atOnce; ++i) {
            senders.emplace_back([&, i] {
                Skeleton skeleton;
                for (int n = 0; n < (atOnce == 1 ? 3000 : 200); ++n)
                    each[size_t(i)].push_back(skeleton.Once());
            });
        }
        for (std::thread& sender : senders)
            sender.join();
        for (const auto& list : each)
            micros.insert(micros.end(), list.begin(), list.end());
    }
    ReportLatency(state, micros);
}
BENCHMARK(BM_BareThreadSkeleton)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void PrintLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f (1, 5, 15 min)\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    using qvx::bench::Measure;
    const std::string thread = "BM_BareNewThreadPerEvent/iterations:3000/real_time";
    const std::string handOff = "BM_BareHandOffToWaitingThread/iterations:3000/real_time";
    const std::string skeleton = "BM_BareThreadSkeleton/1/iterations:1/real_time";
    const std::string skeleton16 = "BM_BareThreadSkeleton/16/iterations:1/real_time";
    PrintLoad("before");
    const int result = qvx::bench::RunWithRatios(
        argc, argv,
        {{"received bytes -> callback, median", "BM_ReceiveToCallback/iterations:3000/real_time", thread,
          Measure::kMedian, "<= 6x (2 x 3 thread starts)"},
         {"received bytes -> callback, p99", "BM_ReceiveToCallback/iterations:3000/real_time", thread,
          Measure::kP99, ""},
         {"received bytes -> callback, median", "BM_ReceiveToCallback/iterations:3000/real_time", skeleton,
          Measure::kMedian, "against the bare thread skeleton"},
         {"16 ports at once, median", "BM_ReceiveToCallbackPortsAtOnce/16/iterations:1/real_time", thread,
          Measure::kMedian, ""},
         {"16 ports at once, p99", "BM_ReceiveToCallbackPortsAtOnce/16/iterations:1/real_time", thread,
          Measure::kP99, "< 1000 us"},
         {"16 ports at once, median", "BM_ReceiveToCallbackPortsAtOnce/16/iterations:1/real_time", skeleton16,
          Measure::kMedian, "against the skeleton, 16 at once"},
         {"16 ports at once, p99", "BM_ReceiveToCallbackPortsAtOnce/16/iterations:1/real_time", skeleton16,
          Measure::kP99, "against the skeleton, 16 at once"},
         {"hop: bytes stored -> parsed (parser wake)", "BM_HopReceiveToParsed/iterations:3000/real_time",
          handOff, Measure::kMedian, ""},
         {"hop: DispatchEvent -> callback", "BM_HopDispatchToCallback/iterations:3000/real_time", thread,
          Measure::kMedian, ""},
         {"hop: platform thread start", "BM_HopPlatformThreadStart/iterations:3000/real_time", thread,
          Measure::kMedian, ""},
         {"hop: platform event wake", "BM_HopPlatformEventWake/iterations:3000/real_time", handOff,
          Measure::kMedian, ""}});
    PrintLoad("after");
    return result;
}
