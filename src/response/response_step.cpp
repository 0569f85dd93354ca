#include "response/response_step.h"

#include <vector>

namespace qvx {

namespace {

constexpr uint32_t kHeaderBlockTransfer = 0xFF53;  // 53h FFh
constexpr uint32_t kHeaderTextBlocks = 0x8131;     // 31h 81h
constexpr uint32_t kLastBlockType = 0x40;

// The rows that a given first byte can start, in table order: a look at the front compares only
// those instead of all 109.
struct RowsByFirstByte {
    uint16_t begin[257] = {};
    std::vector<uint8_t> rows;

    RowsByFirstByte() {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            begin[byte] = uint16_t(rows.size());
            uint32_t index = 0;
            for (const ResponseDefinition* row = ResponseTable; row->eventCode != 0; ++row, ++index) {
                if ((byte & row->headerMask & 0xFF) == (row->headerValue & 0xFF))
                    rows.push_back(uint8_t(index));
            }
        }
        begin[256] = uint16_t(rows.size());
    }
};

const RowsByFirstByte& Candidates() {
    static const RowsByFirstByte index;
    return index;
}

}  // namespace

const ResponseDefinition* CResponseStep::MatchRow(const ReceivedBytes& bytes) {
    const uint32_t stored = bytes.Size();
    if (stored == 0)
        return nullptr;
    uint32_t front = 0;
    bytes.Value(0, stored < 4 ? stored : 4, &front);
    const RowsByFirstByte& index = Candidates();
    const uint32_t first = front & 0xFF;
    for (uint32_t i = index.begin[first]; i < index.begin[first + 1]; ++i) {
        const ResponseDefinition* row = &ResponseTable[index.rows[i]];
        if (row->headerLength > stored)
            continue;  // its header has not fully arrived: the row cannot match yet
        const uint32_t value = row->headerLength >= 4 ? front : front & ((1u << (8 * row->headerLength)) - 1);
        if ((value & row->headerMask) == row->headerValue)
            return row;
    }
    return nullptr;
}

void CResponseStep::Reset() {
    phase = Phase::kIdle;
    row = nullptr;
    waiting = false;
    needNews = false;
    timerRunning = false;
    seen = 0;
    news = false;
}

CResponseStep::Result CResponseStep::Step(const ReceivedBytes& bytes, uint64_t nowMs) {
    const uint32_t stored = bytes.Size();
    if (stored < seen)
        Reset();  // bytes went that the step did not give away: what it was about is gone
    news = stored > seen;
    Result result = Run(bytes, nowMs);
    news = false;
    const bool takes = result.action != Action::kWait && result.action != Action::kAck;
    seen = takes ? stored - result.length : stored;
    return result;
}

CResponseStep::Result CResponseStep::GiveUp(const ReceivedBytes& bytes, uint64_t nowMs) {
    giveUp = true;
    Result result = Step(bytes, nowMs);
    giveUp = false;
    return result;
}

void CResponseStep::BeginWait(uint64_t nowMs) {
    waiting = true;
    deadline = nowMs + kResponseWaitMs;
}

CResponseStep::WaitOutcome CResponseStep::AwaitNews(uint64_t nowMs) {
    if (giveUp) {
        waiting = false;
        return WaitOutcome::kExpired;
    }
    if (!waiting) {
        BeginWait(nowMs);
        return WaitOutcome::kPending;
    }
    if (news) {
        news = false;  // used up: a further wait of this call starts afresh
        waiting = false;
        return WaitOutcome::kNews;
    }
    if (nowMs >= deadline) {
        waiting = false;
        return WaitOutcome::kExpired;
    }
    return WaitOutcome::kPending;
}

CResponseStep::Result CResponseStep::Waiting() const {
    Result result;
    result.wakeAtMs = waiting ? deadline : kNoDeadline;
    return result;
}

CResponseStep::Result CResponseStep::Finish(Action action, uint32_t length, uint8_t ackByte) {
    Result result;
    result.action = action;
    result.length = length;
    result.row = action == Action::kDeliver ? row : nullptr;
    result.ackByte = ackByte;
    phase = Phase::kIdle;
    waiting = false;
    needNews = false;
    return result;
}

// A multi-block reply that stops arriving is delivered as far as it came.
CResponseStep::Result CResponseStep::TakeEverything(uint32_t stored) {
    if (stored == 0) {
        phase = Phase::kIdle;
        waiting = false;
        return Result();
    }
    return Finish(Action::kDeliver, stored);
}

CResponseStep::Result CResponseStep::Acknowledge(Phase next) {
    phase = next;
    Result result;
    result.action = Action::kAck;
    result.row = row;
    result.ackByte = kBlockAckByte;
    return result;
}

CResponseStep::Result CResponseStep::LookAtFront(const ReceivedBytes& bytes, uint64_t nowMs, bool* proceed) {
    const uint32_t stored = bytes.Size();
    *proceed = false;
    if (stored == 0) {
        timerRunning = false;  // no byte waits for its drop
        return Result();
    }
    const ResponseDefinition* match = MatchRow(bytes);
    // Flooded with bytes that start nothing, faster than they are dropped one by one. (A front
    // that starts a response is looked at first: complete responses that arrived together with
    // much more are delivered, and an incomplete one is given up by its own wait.)
    if (match == nullptr && stored > pendingLimit) {
        timerRunning = false;
        return Finish(Action::kFlush, stored);
    }
    if (match == nullptr) {
        if (!timerRunning) {
            timerRunning = true;
            dropAfter = nowMs + kUnknownByteDelayMs;
        } else if (nowMs > dropAfter) {
            timerRunning = false;
            return Finish(Action::kDropByte, 1);
        }
        Result result;
        result.wakeAtMs = dropAfter + 1;
        return result;
    }
    timerRunning = false;
    row = match;
    *proceed = true;
    if (match->flags == kFlagMultiBlock) {
        blockOffset = 2;  // past the two header bytes
        needNews = false;
        phase = Phase::kBlockTop;
        return Result();
    }
    if (match->fixedLength == 0) {
        phase = Phase::kAwaitZero;
        return Result();
    }
    uint64_t length = match->fixedLength;
    if (match->lengthFieldSize != 0) {
        uint32_t field = 0;
        if (!bytes.Value(match->lengthFieldOffset, match->lengthFieldSize, &field)) {
            *proceed = false;  // the length field is not complete: given up at once
            return Finish(Action::kFlush, stored);
        }
        length += field;
    }
    // A length that 32 bits cannot count, or beyond the pending limit, can never be taken.
    if (length > 0xFFFFFFFFu || length > pendingLimit) {
        *proceed = false;
        return Finish(Action::kFlush, stored);
    }
    total = length;
    phase = Phase::kAwaitLength;
    return Result();
}

CResponseStep::Result CResponseStep::Run(const ReceivedBytes& bytes, uint64_t nowMs) {
    const uint32_t stored = bytes.Size();
    for (;;) {
        switch (phase) {
            case Phase::kIdle: {
                if (giveUp)
                    return Result();  // nothing in progress to give up
                bool proceed = false;
                Result result = LookAtFront(bytes, nowMs, &proceed);
                if (!proceed)
                    return result;
                break;
            }
            case Phase::kAwaitLength:
                if (stored >= total)
                    return Finish(Action::kDeliver, uint32_t(total));
                switch (AwaitNews(nowMs)) {
                    case WaitOutcome::kNews:
                        break;
                    case WaitOutcome::kPending:
                        return Waiting();
                    case WaitOutcome::kExpired:
                        return Finish(Action::kFlush, stored);
                }
                break;
            case Phase::kAwaitZero: {
                uint32_t zero = 0;
                if (bytes.FindZero(&zero))
                    return Finish(Action::kDeliver, zero + 1);
                if (stored > pendingLimit)
                    return Finish(Action::kFlush, stored);
                switch (AwaitNews(nowMs)) {
                    case WaitOutcome::kNews:
                        break;
                    case WaitOutcome::kPending:
                        return Waiting();
                    case WaitOutcome::kExpired:
                        return Finish(Action::kFlush, stored);
                }
                break;
            }
            case Phase::kBlockTop:
                // Each round waits for new bytes only when the previous one ran short of them; a
                // stopping parser gives the reply up at the start of the next round.
                if (needNews || giveUp) {
                    const WaitOutcome outcome = AwaitNews(nowMs);
                    if (outcome == WaitOutcome::kPending)
                        return Waiting();
                    if (outcome == WaitOutcome::kExpired)
                        return TakeEverything(stored);
                    needNews = false;
                }
                if (blockOffset > pendingLimit || stored > pendingLimit)
                    return TakeEverything(stored);
                if (row->headerValue == kHeaderBlockTransfer)
                    phase = Phase::kBlockHeader;
                else if (row->headerValue == kHeaderTextBlocks)
                    phase = Phase::kTextBlock;
                else
                    return TakeEverything(stored);
                break;
            case Phase::kBlockHeader:
                // Blocks follow the header: a type byte, a 16-bit little-endian length and that
                // many bytes; each block is acknowledged when its header is seen, the last (type
                // 40h) once it is complete.
                if (stored >= blockOffset) {
                    uint32_t head = 0;
                    if (!bytes.Value(blockOffset, 3, &head)) {
                        needNews = true;
                        phase = Phase::kBlockTop;
                        break;
                    }
                    blockOffset += 3 + (head >> 8);
                    if ((head & 0xFF) == kLastBlockType) {
                        phase = Phase::kBlockLast;
                        break;
                    }
                    needNews = false;
                    return Acknowledge(Phase::kBlockTop);
                }
                if (blockOffset > pendingLimit)
                    return TakeEverything(stored);
                switch (AwaitNews(nowMs)) {
                    case WaitOutcome::kNews:
                        break;
                    case WaitOutcome::kPending:
                        return Waiting();
                    case WaitOutcome::kExpired:
                        return TakeEverything(stored);
                }
                break;
            case Phase::kBlockLast:
                if (stored >= blockOffset)
                    return Finish(Action::kDeliver, uint32_t(blockOffset), kBlockAckByte);
                switch (AwaitNews(nowMs)) {
                    case WaitOutcome::kNews:
                        break;
                    case WaitOutcome::kPending:
                        return Waiting();
                    case WaitOutcome::kExpired:
                        // The block is acknowledged all the same; the next round waits for news
                        // from now on and delivers what is stored if none comes.
                        needNews = true;
                        BeginWait(nowMs);
                        return Acknowledge(Phase::kBlockTop);
                }
                break;
            case Phase::kTextBlock: {
                uint32_t zero = 0;
                if (bytes.FindZero(&zero))
                    return Finish(Action::kDeliver, zero + 1, kBlockAckByte);
                if (stored > pendingLimit) {
                    needNews = false;
                    return Acknowledge(Phase::kBlockTop);
                }
                switch (AwaitNews(nowMs)) {
                    case WaitOutcome::kNews:
                        break;
                    case WaitOutcome::kPending:
                        return Waiting();
                    case WaitOutcome::kExpired:
                        needNews = true;
                        BeginWait(nowMs);
                        return Acknowledge(Phase::kBlockTop);
                }
                break;
            }
        }
    }
}

}  // namespace qvx
