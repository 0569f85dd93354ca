// Command analysis of realistic receipt data beside memchr over the same bytes in the same run:
// the engine's chunk cut (what every print job goes through), unit-by-unit analysis (what the
// analyse tool does), and memchr looking for the page end byte, the least any cut must do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/analyse_command.h"

namespace {

using qvx::CAnalyseCommand;

void Append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes);
}
void Append(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

// One receipt page: header in double size, item lines, a logo as a raster image, a CODE128
// barcode, a QR code, feed and cut, then the page end.
void AppendReceipt(std::vector<uint8_t>& out, int number, bool withImage) {
    Append(out, {0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11});
    Append(out, "QUORVEX STORE #" + std::to_string(number) + "\n");
    Append(out, {0x1D, 0x21, 0x00, 0x1B, 0x61, 0x00});
    if (withImage) {
        // 384 x 120 dots: 48 bytes a row.
        Append(out, {0x1D, 0x76, 0x30, 0x00, 48, 0, 120, 0});
        for (int i = 0; i < 48 * 120; ++i)
            out.push_back(uint8_t(i * 37 + number));
    }
    for (int line = 0; line < 24; ++line) {
        Append(out, std::to_string(line + 1) + " x ARTICLE " + std::to_string(1000 + line) + "        " +
                        std::to_string(line * 3 + 1) + ".95\n");
        if (line % 8 == 7)
            Append(out, {0x1B, 0x45, 0x01});
    }
    Append(out, {0x1B, 0x45, 0x00});
    Append(out, "TOTAL                              123.45\n");
    Append(out, {0x1D, 0x68, 0x50, 0x1D, 0x77, 0x02, 0x1D, 0x6B, 0x49, 12});
    Append(out, "{B0001234567");
    const std::string qr = "https://example.invalid/receipt/" + std::to_string(number);
    const uint16_t store = uint16_t(qr.size() + 3);
    Append(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06});
    Append(out, {0x1D, 0x28, 0x6B, uint8_t(store), uint8_t(store >> 8), 0x31, 0x50, 0x30});
    Append(out, qr);
    Append(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
    Append(out, "\n\n\n");
    Append(out, {0x1D, 0x56, 0x42, 0x00, 0x17});
}

const std::vector<uint8_t>& Receipts(bool withImages) {
    static std::vector<uint8_t> with, without;
    std::vector<uint8_t>& data = withImages ? with : without;
    if (data.empty()) {
        for (int n = 0; data.size() < (4u << 20); ++n)
            AppendReceipt(data, n, withImages);
    }
    return data;
}

void CutChunks(benchmark::State& state) {
    const auto& data = Receipts(state.range(0) != 0);
    CAnalyseCommand analyser;
    for (auto _ : state) {
        uint32_t at = 0, chunks = 0;
        while (at < data.size()) {
            uint32_t type = 0;
            at += analyser.CutChunk(data.data() + at, uint32_t(data.size() - at), &type);
            ++chunks;
        }
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void AnalyseUnits(benchmark::State& state) {
    const auto& data = Receipts(state.range(0) != 0);
    CAnalyseCommand analyser;
    for (auto _ : state) {
        const uint8_t* at = data.data();
        uint32_t left = uint32_t(data.size()), units = 0;
        while (left != 0) {
            uint32_t type = 0, consumed = 0;
            const uint8_t* next = nullptr;
            analyser.Analyse(at, left, &type, &consumed, &next);
            at += consumed;
            left -= consumed;
            ++units;
        }
        benchmark::DoNotOptimize(units);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void MemchrPageEnds(benchmark::State& state) {
    const auto& data = Receipts(state.range(0) != 0);
    for (auto _ : state) {
        const uint8_t* at = data.data();
        const uint8_t* end = at + data.size();
        uint32_t marks = 0;
        while (const void* found = std::memchr(at, 0x17, size_t(end - at))) {
            at = static_cast<const uint8_t*>(found) + 1;
            ++marks;
        }
        benchmark::DoNotOptimize(marks);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Argument 1: receipts with a logo image; 0: text, barcode and QR only (the hardest case, as
// every text byte is a unit of its own).
BENCHMARK(CutChunks)->Arg(1)->Arg(0);
BENCHMARK(AnalyseUnits)->Arg(1)->Arg(0);
BENCHMARK(MemchrPageEnds)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
