// Response recognition as a pure step: given the bytes at the front of the receive buffer and the
// time, it says what to do next — deliver the first n bytes as a response of a table row, drop
// one unrecognised byte, flush everything stored, send a block acknowledgement, or wait (for new
// bytes, or until a given time). It takes no lock, sleeps never and starts no thread; the parser
// thread drives it, and tests and fuzz targets call it directly with a clock of their own.
//
// Rules it keeps:
// - A byte that starts no row is dropped alone once more than 100 ms have passed since a look at
//   the front first found nothing; bytes arriving meanwhile may still complete a response.
// - A response whose rest does not arrive within 1000 ms of the last new byte (or of the moment
//   its wait began) is given up: everything stored is flushed, a multi-block reply is delivered as
//   far as it came.
// - Every byte ends in exactly one delivered response, one dropped byte or one flush, in order.
//
// The caller carries out each result before the next call: the bytes a result names are taken
// off the front, the acknowledgement is sent. Bytes that appear behind the front between calls
// are news; anything else that changes the front (the owner emptying the buffer) needs Reset.
#pragma once

#include <cstdint>

#include "response/received_bytes.h"
#include "response/response_table.h"

namespace qvx {

class CResponseStep {
  public:
    enum class Action : uint8_t {
        kWait,      // nothing to do until new bytes arrive or wakeAtMs is reached
        kDeliver,   // take length bytes: a response of row (send ackByte first when it is not 0)
        kDropByte,  // take 1 byte: it matched no row in time (0x501FC)
        kFlush,     // take length bytes, all that is stored: a response that stalled (0x501FD)
        kAck,       // send ackByte, take nothing
    };
    struct Result {
        Action action = Action::kWait;
        uint32_t length = 0;
        const ResponseDefinition* row = nullptr;
        uint8_t ackByte = 0;
        uint64_t wakeAtMs = kNoDeadline;
    };
    static constexpr uint64_t kNoDeadline = ~uint64_t(0);
    static constexpr uint32_t kUnknownByteDelayMs = 100;
    static constexpr uint32_t kResponseWaitMs = 1000;
    // Most bytes allowed to pile up behind one incomplete response before it is given up, or in
    // front of the buffer as bytes that start no response.
    static constexpr uint32_t kDefaultPendingLimit = 16u << 20;

    CResponseStep() = default;
    virtual ~CResponseStep() = default;

    void SetPendingLimit(uint32_t bytes) { pendingLimit = bytes; }
    // Forgets the response in progress and the unrecognised-byte delay: the bytes they were about
    // are gone.
    void Reset();
    Result Step(const ReceivedBytes& bytes, uint64_t nowMs);
    // The same, with every wait that a response in progress needs ending at once without news,
    // as when the parser is stopped in the middle of a response.
    Result GiveUp(const ReceivedBytes& bytes, uint64_t nowMs);
    // True while a response has been found but not yet taken.
    bool Busy() const { return phase != Phase::kIdle; }

    // The first row of the table whose header matches the front, or null.
    static const ResponseDefinition* MatchRow(const ReceivedBytes& bytes);

  private:
    enum class Phase : uint8_t {
        kIdle,         // looking at the front
        kAwaitLength,  // a counted or fixed-size response: total bytes wanted
        kAwaitZero,    // a response that ends with its first zero byte
        kBlockTop,     // multi-block: the start of a round of the block loop
        kBlockHeader,  // 53h FFh: the header of the block at blockOffset
        kBlockLast,    // 53h FFh: the last block's end, blockOffset bytes in all
        kTextBlock,    // 31h 81h: the zero byte of the text block
    };
    enum class WaitOutcome : uint8_t { kNews, kPending, kExpired };

    Result Run(const ReceivedBytes& bytes, uint64_t nowMs);
    Result LookAtFront(const ReceivedBytes& bytes, uint64_t nowMs, bool* proceed);
    WaitOutcome AwaitNews(uint64_t nowMs);
    void BeginWait(uint64_t nowMs);
    Result Waiting() const;
    Result Finish(Action action, uint32_t length, uint8_t ackByte = 0);
    Result TakeEverything(uint32_t stored);
    Result Acknowledge(Phase next);

    Phase phase = Phase::kIdle;
    const ResponseDefinition* row = nullptr;
    uint64_t total = 0;        // kAwaitLength: bytes of the whole response
    uint64_t blockOffset = 0;  // multi-block: where the next block begins
    bool needNews = false;     // kBlockTop: the round waits for new bytes first
    bool waiting = false;      // a wait for news is running until deadline
    uint64_t deadline = 0;
    bool timerRunning = false;  // the unrecognised-byte delay
    uint64_t dropAfter = 0;
    uint32_t seen = 0;    // bytes stored after the previous result was carried out
    bool news = false;    // bytes arrived since the previous call, not yet used up
    bool giveUp = false;  // within GiveUp
    uint32_t pendingLimit = kDefaultPendingLimit;
};

}  // namespace qvx
