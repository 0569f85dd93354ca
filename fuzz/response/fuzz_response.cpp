// Whatever the device sends, every received byte ends in exactly one recognised response, one
// 0x501FC byte or one 0x501FD flush, in the order received; and the packager, fed every reply
// the parser recognises, never reads outside a block and posts well-formed transfer records.
//
// Input: the first byte chooses how the rest is cut into arrival chunks and the pending limit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "response/event_packager.h"
#include "response/receive_data_buffer.h"
#include "response/response_parse.h"

namespace {

using namespace qvx;

struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> accounted;
    CEventPackager packager;
    uint32_t packaged = 0;
};

void CheckPackaged(void*, uint32_t code, CEventData* payload) {
    if (code == kEventTransfer) {
        TransferRecord record;
        if (payload->Length() < sizeof record)
            std::abort();
        std::memcpy(&record, payload->Data(), sizeof record);
        if (record.dataLength != payload->Length() - sizeof record)
            std::abort();
    }
    delete payload;
}

void Post(void* context, uint32_t code, CEventData* payload) {
    Observed* seen = static_cast<Observed*>(context);
    {
        std::lock_guard<std::mutex> guard(seen->mutex);
        if (code == kEventStatusResponse || code == kEventOtherResponse || code == kEventUnknownByte ||
            code == kEventIncomplete)
            seen->accounted.insert(seen->accounted.end(), payload->Data(),
                                   payload->Data() + payload->Length());
        if (CEventPackager::IsPackagedCode(code)) {
            seen->packager.PackageEvent(code, payload->Data(), payload->Length());
            ++seen->packaged;
        }
    }
    seen->changed.notify_all();
    delete payload;
}

void Ack(void*, uint8_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096)
        return 0;
    // Long waits of the parser (100 ms, 1000 ms) become fractions of a millisecond.
    SetTimeScale(20000);
    const uint32_t chunk = 1 + data[0] % 16;
    const uint8_t* bytes = data + 1;
    const size_t count = size - 1;

    Observed seen;
    seen.packager.SetManager(PackageSink{nullptr, &CheckPackaged});
    CReceiveDataBuffer buffer;
    buffer.CreateEvents();
    CResponseParse parser;
    parser.Wire(&buffer, ParseSink{&seen, &Post, &Ack});
    // A pending limit within reach of the inputs, so that giving up on a stalled or endless
    // response is exercised too.
    parser.SetPendingLimit(32 + (data[0] >> 4) * 32u);
    parser.PrepareStart();
    parser.StartParsing();
    for (size_t at = 0; at < count; at += chunk) {
        size_t n = count - at < chunk ? count - at : chunk;
        buffer.AddData(bytes + at, uint32_t(n));
    }
    // Every byte is accounted for within a bounded time, or something kept or lost bytes. Real
    // time: 10 s is far beyond the scaled waits of any input of this size.
    {
        std::unique_lock<std::mutex> guard(seen.mutex);
        seen.changed.wait_for(guard, std::chrono::seconds(10),
                              [&] { return seen.accounted.size() >= count; });
    }
    // Stopped on the real clock: at the fuzzing scale the 5000 ms the stop waits for the thread
    // are a quarter of a millisecond, which a loaded machine overruns; the thread would then be
    // abandoned and go on using the parser and buffer that this frame is about to destroy.
    SetTimeScale(1);
    parser.Exit();

    // The packager alone, on blocks cut from the same bytes under every code it knows: whatever
    // the lengths and flag bytes, it stays inside each block.
    static const uint32_t kCodes[] = {0x5001A, 0x5001B, 0x50044, 0x50047, 0x50049, 0x5004A,
                                      0x5004B, 0x50053, 0x50093, 0x500A5, 0x40002};
    CEventPackager direct;
    direct.SetManager(PackageSink{nullptr, &CheckPackaged});
    for (size_t at = 0; at < count;) {
        size_t n = 1 + bytes[at] % 24;
        if (n > count - at)
            n = count - at;
        std::vector<uint8_t> block(bytes + at, bytes + at + n);  // exact size: overreads are caught
        direct.PackageEvent(kCodes[block[0] % (sizeof kCodes / sizeof kCodes[0])], block.data(), uint32_t(n));
        at += n;
    }

    std::lock_guard<std::mutex> guard(seen.mutex);
    if (seen.accounted.size() != count || std::memcmp(seen.accounted.data(), bytes, count) != 0) {
        std::fprintf(stderr, "accounted %zu of %zu bytes\n", seen.accounted.size(), count);
        std::abort();
    }
    return 0;
}
