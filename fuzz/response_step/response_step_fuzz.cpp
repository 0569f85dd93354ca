// The response step alone, on a simulated clock: whatever the device sends and whenever it sends
// it, every byte ends in exactly one delivered response, one dropped byte or one flush, in order;
// a byte is dropped only after more than 100 ms without a match, a stalled response is flushed
// only after 1000 ms without news (or at once when its length can never arrive), and no byte is
// ever kept without a deadline that will look at it again.
//
// Input: the first byte sets the pending limit and whether the parser is stopped at the end. Then
// records: a byte below E0h announces a chunk of (low five bits + 1) bytes that follow, arriving
// after a gap chosen by the top three bits; a byte from E0h on lets time pass without bytes, and
// the parser looks once more at its end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "response/event_data.h"
#include "response/response_convert.h"
#include "response/response_step.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define QVX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QVX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef QVX_POISON
#define QVX_POISON(p, n) ((void)(p), (void)(n))
#define QVX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

using namespace qvx;
using Action = CResponseStep::Action;

// Gaps around the step's two deadlines.
constexpr uint32_t kChunkGaps[7] = {0, 0, 1, 10, 99, 101, 1001};
constexpr uint32_t kPauses[16] = {1, 9, 50, 99, 100, 101, 500, 998, 999, 1000, 1001, 1500, 2000, 3000, 10, 0};

[[noreturn]] void Fail(const char* what, uint64_t now) {
    std::fprintf(stderr, "response step: %s at %llu ms\n", what, static_cast<unsigned long long>(now));
    std::abort();
}

// The receive buffer as the step sees it: the bytes that arrived and are not yet taken, with the
// rest of the input fenced off so that a look beyond the stored bytes is caught.
class Simulation {
  public:
    Simulation(const uint8_t* input, uint32_t size, uint32_t limit)
        : bytes(new uint8_t[size == 0 ? 1 : size]), capacity(size), pendingLimit(limit) {
        std::memcpy(bytes.get(), input, size);
        step.SetPendingLimit(limit);
        QVX_POISON(bytes.get(), capacity);
    }
    ~Simulation() { QVX_UNPOISON(bytes.get(), capacity); }

    void Arrive(uint32_t count, uint32_t gapMs) {
        Pass(gapMs);
        if (taken == arrived)
            frontSince = now;
        QVX_UNPOISON(bytes.get() + arrived, count);
        arrived += count;
        lastArrival = now;
        RunUntilWait(false);
    }

    // Time passes without bytes: the thread wakes only at the step's deadlines.
    void Pass(uint32_t ms) {
        const uint64_t target = now + ms;
        while (wakeAt != CResponseStep::kNoDeadline && wakeAt <= target) {
            now = wakeAt;
            RunUntilWait(false);
        }
        now = target;
    }

    // The thread may also look when nothing is due (a timed wait that ends a little early): the
    // step must then keep its deadlines.
    void LookEarly() { RunUntilWait(false); }

    void Stop() {
        while (step.Busy())
            if (!Once(true))
                break;
    }

    // Everything stored is looked at again until nothing is left.
    void Drain() {
        for (int i = 0; i < 100000 && taken < arrived; ++i) {
            if (wakeAt == CResponseStep::kNoDeadline)
                Fail("bytes kept without a deadline", now);
            Pass(uint32_t(wakeAt - now));
        }
        if (taken != arrived)
            Fail("bytes never accounted for", now);
    }

  private:
    ReceivedBytes Front() const {
        // The stored run is cut in two at a point that moves, as a ring would cut it.
        ReceivedBytes view;
        const uint32_t stored = arrived - taken;
        const uint32_t cut = stored == 0 ? 0 : (taken * 7 + arrived) % (stored + 1);
        view.first = bytes.get() + taken;
        view.firstLength = cut;
        view.second = bytes.get() + taken + cut;
        view.secondLength = stored - cut;
        return view;
    }

    void RunUntilWait(bool givingUp) {
        for (uint32_t guard = 0;; ++guard) {
            if (guard > 4 * (capacity + 16))
                Fail("steps without end", now);
            if (!Once(givingUp))
                return;
        }
    }

    // One step and its result; false when the step waits.
    bool Once(bool givingUp) {
        const ReceivedBytes front = Front();
        const uint32_t stored = front.Size();
        CResponseStep::Result r = givingUp ? step.GiveUp(front, now) : step.Step(front, now);
        if (r.action == Action::kWait) {
            wakeAt = r.wakeAtMs;
            if (wakeAt <= now)
                Fail("a deadline that has already passed", now);
            return false;
        }
        Check(r, front, stored, givingUp);
        if (r.action != Action::kAck) {
            QVX_POISON(bytes.get() + (taken & ~7u), (taken + r.length) - (taken & ~7u));
            taken += r.length;
            frontSince = now;
        }
        return true;
    }

    void Check(const CResponseStep::Result& r, const ReceivedBytes& front, uint32_t stored, bool givingUp) {
        if (r.action != Action::kAck && (r.length == 0 || r.length > stored))
            Fail("takes bytes that are not stored", now);
        switch (r.action) {
            case Action::kDeliver:
                CheckDelivery(r, front);
                break;
            case Action::kDropByte:
                if (r.length != 1 || CResponseStep::MatchRow(front) != nullptr)
                    Fail("drops a byte that starts a response", now);
                if (now <= frontSince + CResponseStep::kUnknownByteDelayMs)
                    Fail("drops a byte before its 100 ms", now);
                break;
            case Action::kFlush:
                if (r.length != stored)
                    Fail("flushes less than everything", now);
                if (!givingUp && stored <= pendingLimit && !LengthCanNeverArrive(front) &&
                    now < lastArrival + CResponseStep::kResponseWaitMs)
                    Fail("flushes before 1000 ms without news", now);
                break;
            case Action::kAck: {
                const ResponseDefinition* row = CResponseStep::MatchRow(front);
                if (r.ackByte != kBlockAckByte || row == nullptr || row->flags != kFlagMultiBlock)
                    Fail("acknowledges what is no block", now);
                break;
            }
            case Action::kWait:
                break;
        }
    }

    bool LengthCanNeverArrive(const ReceivedBytes& front) const {
        const ResponseDefinition* row = CResponseStep::MatchRow(front);
        if (row == nullptr || row->fixedLength == 0 || row->lengthFieldSize == 0)
            return false;
        uint32_t field = 0;
        if (!front.Value(row->lengthFieldOffset, row->lengthFieldSize, &field))
            return true;
        return uint64_t(row->fixedLength) + field > pendingLimit;
    }

    void CheckDelivery(const CResponseStep::Result& r, const ReceivedBytes& front) {
        const ResponseDefinition* row = r.row;
        if (row == nullptr || r.length < row->headerLength)
            Fail("delivers without its header", now);
        uint32_t header = 0;
        front.Value(0, row->headerLength, &header);
        if ((header & row->headerMask) != row->headerValue)
            Fail("delivers under a row its header does not match", now);
        raw.resize(r.length);
        front.CopyFront(raw.data(), r.length);
        if (row->flags != kFlagMultiBlock && row->fixedLength == 0) {
            if (raw[r.length - 1] != 0 || std::memchr(raw.data(), 0, r.length - 1) != nullptr)
                Fail("a text response that does not end at its first zero", now);
        } else if (row->fixedLength != 0) {
            uint32_t field = 0;
            if (row->lengthFieldSize != 0)
                front.Value(row->lengthFieldOffset, row->lengthFieldSize, &field);
            if (uint64_t(row->fixedLength) + field != r.length)
                Fail("a counted response of the wrong length", now);
        }
        // The conversions of the row, on exactly the response's bytes (rows that deliver the
        // response unchanged have none).
        if ((row->flags & 0xFF) == 0)
            return;
        CEventData* payload = CEventData::Create(raw.data(), r.length);
        CEventData* converted = ConvertPayload(payload, *row);
        if (converted == nullptr)
            Fail("no payload", now);
        if ((row->flags & kFlagStatusBits) && converted->Length() != r.length)
            Fail("status bits of another length", now);
        if (converted != payload)
            delete converted;
        delete payload;
    }

    CResponseStep step;
    std::vector<uint8_t> raw;  // the delivered response, reused
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t capacity;
    uint32_t pendingLimit;
    uint32_t taken = 0;
    uint32_t arrived = 0;
    uint64_t now = 0;
    uint64_t wakeAt = CResponseStep::kNoDeadline;
    uint64_t lastArrival = 0;
    uint64_t frontSince = 0;  // when the byte now at the front became the front
};

}  // namespace

// Each allocation would record a deep stack otherwise, and draw fresh pages from a large
// quarantine, both costing more than the steps of a whole input; two frames still say where a
// fault was allocated, and the few payloads of an input stay quarantined long enough.
extern "C" const char* __asan_default_options() {
    return "malloc_context_size=2:quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    const uint32_t limit = 16 + (data[0] & 0x3F) * 16u;
    const bool stopAtEnd = (data[0] & 0x40) != 0;
    // The bytes that will arrive, in order, and the schedule of their arrival.
    std::unique_ptr<uint8_t[]> stream(new uint8_t[size]);
    uint32_t streamLength = 0;
    struct Event {
        uint32_t count;  // 0: a pause
        uint32_t ms;
    };
    std::unique_ptr<Event[]> events(new Event[size]);
    uint32_t eventCount = 0;
    for (size_t at = 1; at < size;) {
        const uint8_t record = data[at++];
        if (record >= 0xE0) {
            events[eventCount++] = {0, kPauses[record & 0x0F]};
            continue;
        }
        uint32_t count = (record & 0x1F) + 1u;
        if (count > size - at)
            count = uint32_t(size - at);
        if (count == 0)
            break;
        std::memcpy(stream.get() + streamLength, data + at, count);
        streamLength += count;
        at += count;
        events[eventCount++] = {count, kChunkGaps[record >> 5]};
    }
    Simulation sim(stream.get(), streamLength, limit);
    for (uint32_t i = 0; i < eventCount; ++i) {
        if (events[i].count == 0) {
            sim.Pass(events[i].ms);
            sim.LookEarly();
        } else
            sim.Arrive(events[i].count, events[i].ms);
    }
    if (stopAtEnd)
        sim.Stop();
    sim.Drain();
    return 0;
}
