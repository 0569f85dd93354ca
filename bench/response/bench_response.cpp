// Parser throughput beside a plain loop that matches the same headers over the same bytes. The
// latency from received bytes to the application's callback is measured by bench/latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../ratio_report.h"
#include "response/receive_data_buffer.h"
#include "response/response_convert.h"
#include "response/response_parse.h"
#include "response/response_step.h"
#include "response/response_table.h"

namespace {

using namespace qvx;

// A mix of automatic status blocks and information replies, as a printer answering a device
// check while its status changes.
std::vector<uint8_t> MakeStream(size_t responses) {
    const std::vector<std::vector<uint8_t>> mix = {
        {0x14, 0x00, 0x00, 0x00},
        {0x35, 'K', 'V', 'R', '-', 'T', '8', '8', 0x00},
        {0x10, 0x08, 0x00, 0x00},
        {0x37, 0x3B, 0x31, 0x32, 0x1F, 0x33, 0x34, 0x00},
        {0x16},
        {0x37, 0x2A, 'A', 0x1F, 'B', 0x00},
    };
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < responses; ++i)
        stream.insert(stream.end(), mix[i % mix.size()].begin(), mix[i % mix.size()].end());
    return stream;
}

// The same recognition without buffer, lock, thread or conversion: first matching row, length.
size_t PlainLoop(const uint8_t* bytes, size_t size) {
    size_t at = 0;
    size_t responses = 0;
    while (at < size) {
        const ResponseDefinition* match = nullptr;
        for (const ResponseDefinition* row = ResponseTable; row->eventCode != 0; ++row) {
            if (at + row->headerLength > size)
                continue;
            uint32_t value = 0;
            for (uint32_t i = 0; i < row->headerLength; ++i)
                value |= uint32_t(bytes[at + i]) << (8 * i);
            if ((value & row->headerMask) == row->headerValue) {
                match = row;
                break;
            }
        }
        size_t length = 1;
        if (match != nullptr && match->fixedLength != 0) {
            length = match->fixedLength;
            for (uint32_t i = 0; i < match->lengthFieldSize; ++i)
                length += size_t(bytes[at + match->lengthFieldOffset + i]) << (8 * i);
        } else if (match != nullptr) {
            const void* zero = std::memchr(bytes + at, 0, size - at);
            length =
                zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - (bytes + at)) + 1 : size - at;
        }
        at += length;
        ++responses;
    }
    return responses;
}

struct Counter {
    std::atomic<uint64_t> generic{0};
};

void CountPost(void* context, uint32_t code, CEventData* payload) {
    if (code == kEventStatusResponse || code == kEventOtherResponse)
        static_cast<Counter*>(context)->generic.fetch_add(1, std::memory_order_release);
    delete payload;
}
void NoAck(void*, uint8_t) {}

constexpr size_t kResponsesPerRun = 6000;

void BM_ParserThroughput(benchmark::State& state) {
    const std::vector<uint8_t> stream = MakeStream(kResponsesPerRun);
    for (auto _ : state) {
        Counter counter;
        CReceiveDataBuffer buffer;
        buffer.CreateEvents();
        CResponseParse parser;
        parser.Wire(&buffer, ParseSink{&counter, &CountPost, &NoAck});
        parser.PrepareStart();
        parser.StartParsing();
        for (size_t at = 0; at < stream.size(); at += 1024)
            buffer.AddData(stream.data() + at, uint32_t(std::min<size_t>(1024, stream.size() - at)));
        while (counter.generic.load(std::memory_order_acquire) < kResponsesPerRun)
            std::this_thread::yield();
        parser.Exit();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kResponsesPerRun));
    state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParserThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pure step over the same stream, with a clock value and no buffer, lock or thread: what the
// parser thread pays on top of it is taking the bytes, converting and posting.
void BM_ResponseStepPure(benchmark::State& state) {
    const std::vector<uint8_t> stream = MakeStream(kResponsesPerRun);
    for (auto _ : state) {
        CResponseStep step;
        size_t at = 0;
        size_t responses = 0;
        while (at < stream.size()) {
            ReceivedBytes front;
            front.first = stream.data() + at;
            front.firstLength = uint32_t(stream.size() - at);
            CResponseStep::Result result = step.Step(front, 0);
            if (result.action == CResponseStep::Action::kWait)
                break;
            at += result.length;
            responses += result.action == CResponseStep::Action::kDeliver;
        }
        benchmark::DoNotOptimize(responses);
        if (responses != kResponsesPerRun)
            state.SkipWithError("step miscounted");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kResponsesPerRun));
    state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
}
BENCHMARK(BM_ResponseStepPure)->Unit(benchmark::kMillisecond);

void BM_PlainLoopSameHeaders(benchmark::State& state) {
    const std::vector<uint8_t> stream = MakeStream(kResponsesPerRun);
    for (auto _ : state) {
        size_t n = PlainLoop(stream.data(), stream.size());
        benchmark::DoNotOptimize(n);
        if (n != kResponsesPerRun)
            state.SkipWithError("plain loop miscounted");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kResponsesPerRun));
    state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
}
BENCHMARK(BM_PlainLoopSameHeaders)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    using qvx::bench::Measure;
    return qvx::bench::RunWithRatios(
        argc, argv,
        {{"response parser on its thread", "BM_ParserThroughput/real_time", "BM_PlainLoopSameHeaders",
          Measure::kRate, ">= 1 M/s"},
         {"response step alone", "BM_ResponseStepPure", "BM_PlainLoopSameHeaders", Measure::kRate, ""}});
}
