// What one event costs to deliver: DispatchEvent to 1, 4 and 16 callbacks (each on a thread of its
// own, the dispatch returning when the last has returned), beside creating and joining the same
// number of threads that do nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../ratio_report.h"
#include "control/input_output_control.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

std::atomic<uint64_t> gCalls{0};

uint32_t Count(uint64_t, uint32_t, const void*, uint32_t) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t Nothing(void*) {
    return 0;
}

void BM_DispatchEvent(benchmark::State& state) {
    qvx::CInputOutputControl dispatcher;
    const int callbacks = int(state.range(0));
    for (int i = 0; i < callbacks; ++i)
        dispatcher.RegisterCallback(1, 0x50001, Count, uint64_t(i));
    const uint8_t status[4] = {0x14, 0, 0, 0x0f};
    for (auto _ : state)
        dispatcher.DispatchEvent(0x50001, status, sizeof(status), 1, nullptr);
    state.SetItemsProcessed(int64_t(state.iterations()) * callbacks);
    state.counters["callbacks"] = callbacks;
}

void BM_PlatformThreads(benchmark::State& state) {
    const int count = int(state.range(0));
    std::vector<qvx::Handle> threads(static_cast<size_t>(count));
    for (auto _ : state) {
        for (auto& t : threads)
            t = qvx::BeginThread(Nothing, nullptr);
        for (auto t : threads) {
            qvx::WaitForSingleObject(t, qvx::kInfinite);
            qvx::CloseHandle(t);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

void BM_StdThreads(benchmark::State& state) {
    const int count = int(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        threads.reserve(size_t(count));
        for (int i = 0; i < count; ++i)
            threads.emplace_back([] {});
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

}  // namespace

BENCHMARK(BM_DispatchEvent)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_PlatformThreads)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_StdThreads)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// Each callback runs on a thread of its own: a dispatch costs at least the start and join of as
// many threads.
int main(int argc, char** argv) {
    using qvx::bench::Measure;
    return qvx::bench::RunWithRatios(
        argc, argv,
        {{"DispatchEvent, 1 callback", "BM_DispatchEvent/1/real_time", "BM_PlatformThreads/1/real_time",
          Measure::kTime, "against a platform thread's start and join"},
         {"DispatchEvent, 4 callbacks", "BM_DispatchEvent/4/real_time", "BM_PlatformThreads/4/real_time",
          Measure::kTime, ""},
         {"DispatchEvent, 16 callbacks", "BM_DispatchEvent/16/real_time", "BM_PlatformThreads/16/real_time",
          Measure::kTime, ""}});
}
