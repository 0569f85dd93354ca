#include "response/response_parse.h"

#include <new>
#include <utility>

#include "diag/thread_stop.h"
#include "diag/trace.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "response/receive_data_buffer.h"
#include "response/response_convert.h"

namespace qvx {

namespace {

constexpr uint32_t kStartAttempts = 10;
constexpr uint32_t kStartRetrySleepMs = 100;
constexpr uint32_t kExitWaitMs = 5000;
// A stream that never lets the step wait is still checked for the stop this often.
constexpr uint32_t kBatchesBetweenStopChecks = 16;
constexpr uint64_t kStopped = CResponseStep::kNoDeadline - 1;
constexpr uint32_t kLongestTimedWaitMs = 0x7FFFFFFF;
// Out of memory for a response's bytes, the thread tries again this much later.
constexpr uint32_t kOutOfMemoryRetryMs = 10;

}  // namespace

// The scaled tick count as a 64-bit reading that does not wrap; read by the parser thread only.
class CResponseParse::TickClock {
  public:
    uint64_t Now() {
        const uint32_t tick = GetTickCount();
        if (started && tick < last)
            high += uint64_t(1) << 32;
        started = true;
        last = tick;
        return high | tick;
    }
    // Milliseconds to wait until deadline (0 when it has passed).
    uint32_t Until(uint64_t deadline) {
        const uint64_t now = Now();
        if (deadline <= now)
            return 0;
        const uint64_t left = deadline - now;
        return left > kLongestTimedWaitMs ? kLongestTimedWaitMs : uint32_t(left);
    }

  private:
    bool started = false;
    uint32_t last = 0;
    uint64_t high = 0;
};

// What the parser thread keeps between its wake-ups.
struct CResponseParse::ParserState {
    CResponseStep step;
    TickClock clock;
    uint32_t generation = 0;  // the buffer's count of emptyings when the step last looked
    // A result whose bytes found no memory: it is carried out before the step looks again.
    bool takePending = false;
    CResponseStep::Result pending;
};

struct CResponseParse::ThreadArgument {
    CResponseParse* parser;
    Handle stop;
    std::shared_ptr<void> keepAlive;
};

CResponseParse::~CResponseParse() {
    if (stopEvent != kNullHandle)
        CloseHandle(stopEvent);
}

void CResponseParse::Wire(CReceiveDataBuffer* receiveBuffer, const ParseSink& sink,
                          std::weak_ptr<void> owner) {
    buffer = receiveBuffer;
    manager = sink;
    keepAlive = std::move(owner);
}

bool CResponseParse::PrepareStart() {
    ScopedLock guard(threadLock);
    if (stopEvent != kNullHandle)
        CloseHandle(stopEvent);
    stopEvent = CreateEvent(false);
    dataEvent = buffer != nullptr ? buffer->dataEvent : kNullHandle;
    return stopEvent != kNullHandle;
}

void CResponseParse::StartParsing() {
    ScopedLock guard(threadLock);
    if (thread != kNullHandle) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,StartParsing,[%p]", reinterpret_cast<void*>(thread));
        return;
    }
    for (uint32_t attempt = 0; attempt < kStartAttempts; ++attempt) {
        ThreadArgument* argument = new (std::nothrow) ThreadArgument{this, stopEvent, keepAlive.lock()};
        Handle started = argument != nullptr ? BeginThread(&CResponseParse::ResponseDataParse, argument) : 0;
        if (started != kNullHandle) {
            thread = started;
            return;
        }
        uint32_t error = argument != nullptr ? GetLastError() : kErrorNotEnoughMemory;
        delete argument;
        WriteTrace(kTraceCategoryLibrary, u"--,,,%s,BeginThread failed[%d]", u"CResponseParse::StartParsing",
                   int(error));
        Sleep(kStartRetrySleepMs);
    }
}

void CResponseParse::CheckAlive() {
    {
        ScopedLock guard(threadLock);
        // Stopped by Exit: bytes that were already on their way must not bring the thread back.
        if (stopEvent == kNullHandle || WaitForSingleObject(stopEvent, 0) == kWaitObject0)
            return;
        if (thread != kNullHandle) {
            uint32_t code = 0;
            if (GetExitCodeThread(thread, &code) && code == kStillActive)
                return;
            WriteTrace(kTraceCategoryLibrary, u"--,,,CResponseParse::isAlive,Code[%lu]", code);
            CloseHandle(thread);
            thread = kNullHandle;
        }
    }
    StartParsing();
}

void CResponseParse::Exit() {
    Handle stopping = kNullHandle;
    {
        ScopedLock guard(threadLock);
        if (buffer != nullptr)
            SetEvent(buffer->abortEvent);
        if (stopEvent != kNullHandle)
            SetEvent(stopEvent);
        std::swap(stopping, thread);
    }
    // Waited for outside the lock: CheckAlive of a late receive callback takes it.
    JoinOrAbandon(&stopping, kNullHandle, kExitWaitMs, u"--,,,CResponseParse::Exit,TerminateThread");
}

uint32_t CResponseParse::ResponseDataParse(void* argument) {
    ThreadArgument* own = static_cast<ThreadArgument*>(argument);
    own->parser->RunParser(own->stop);
    delete own;
    return 0;
}

void CResponseParse::RunParser(Handle stop) {
    ParserState state;
    state.step.SetPendingLimit(pendingLimit);
    state.generation = buffer->Generation();
    Handle events[2] = {stop, dataEvent};
    uint64_t wakeAt = CResponseStep::kNoDeadline;
    for (;;) {
        const uint32_t woke = wakeAt == CResponseStep::kNoDeadline
                                  ? WaitForEventPair(u"CResponseParse::ResponseDataParse", 2, events)
                                  : WaitForMultipleObjects(2, events, false, state.clock.Until(wakeAt));
        if (woke == kWaitObject0) {
            GiveUpResponse(state);
            return;
        }
        if (woke != kWaitObject0 + 1 && woke != kWaitTimeout)
            return;  // the wait failed: the thread ends, and the next bytes restart it
        wakeAt = StepUntilWait(state, stop);
        if (wakeAt == kStopped) {
            GiveUpResponse(state);
            return;
        }
    }
}

uint64_t CResponseParse::StepUntilWait(ParserState& state, Handle stop) {
    for (uint32_t rounds = 1;; ++rounds) {
        uint64_t wakeAt = CResponseStep::kNoDeadline;
        if (StepBatch(state, false, &wakeAt))
            return wakeAt;
        if (rounds % kBatchesBetweenStopChecks == 0 && WaitForSingleObject(stop, 0) == kWaitObject0)
            return kStopped;
    }
}

void CResponseParse::GiveUpResponse(ParserState& state) {
    uint64_t ignored = 0;
    while (state.step.Busy()) {
        if (StepBatch(state, true, &ignored))
            return;
    }
}

namespace {

// An acknowledgement blocks until it has gone out, and the step after it must see the time after
// it: a batch ends with the result that sends one.
bool SendsAck(const CResponseStep::Result& result) {
    return result.action == CResponseStep::Action::kAck || result.ackByte != 0 ||
           (result.row != nullptr && (result.row->flags & kFlagAcknowledge) != 0);
}

}  // namespace

bool CResponseParse::StepBatch(ParserState& state, bool givingUp, uint64_t* wakeAt) {
    CResponseStep::Result results[kStepsPerBatch];
    CEventData* taken[kStepsPerBatch];
    uint32_t count = 0;
    bool waits = false;
    {
        // Each look and its taking happen under one hold of the lock, so that what is taken is
        // exactly what the step looked at, whatever arrives or is emptied around it. A batch of
        // steps shares the hold and the clock reading; the receive thread gets the lock back
        // while the batch is converted and posted.
        ScopedLock guard(buffer->lock);
        const uint64_t now = state.clock.Now();
        while (count < kStepsPerBatch) {
            const uint32_t current = buffer->Generation();
            if (current != state.generation) {
                state.generation = current;  // emptied by the owner: the response in progress is over
                state.step.Reset();
                state.takePending = false;
                if (givingUp) {
                    waits = true;
                    break;
                }
            }
            CResponseStep::Result& result = results[count];
            if (state.takePending) {
                result = state.pending;
            } else {
                result = givingUp ? state.step.GiveUp(buffer->Front(), now)
                                  : state.step.Step(buffer->Front(), now);
                if (result.action == CResponseStep::Action::kWait) {
                    buffer->ResetDataEvent();  // everything stored has been looked at
                    *wakeAt = result.wakeAtMs;
                    waits = true;
                    break;
                }
            }
            taken[count] = nullptr;
            if (result.length != 0) {
                taken[count] = CEventData::Allocate(result.length);
                if (taken[count] == nullptr) {
                    // Out of memory: the bytes stay, and the same result is carried out once
                    // memory is found again; until then the thread sleeps instead of spinning.
                    state.pending = result;
                    state.takePending = true;
                    buffer->ResetDataEvent();
                    *wakeAt = now + kOutOfMemoryRetryMs;
                    waits = true;
                    break;
                }
                buffer->Front().CopyFront(taken[count]->Data(), result.length);
                buffer->DeleteData(result.length);
            }
            state.takePending = false;
            ++count;
            if (SendsAck(result) || (givingUp && !state.step.Busy()))
                break;
        }
    }
    for (uint32_t i = 0; i < count; ++i)
        CarryOut(results[i], taken[i]);
    return waits || (givingUp && !state.step.Busy());
}

void CResponseParse::CarryOut(const CResponseStep::Result& result, CEventData* taken) {
    switch (result.action) {
        case CResponseStep::Action::kDeliver:
            if (result.ackByte != 0)
                SendAck(result.ackByte);
            if (taken != nullptr)
                Deliver(taken, *result.row);
            break;
        case CResponseStep::Action::kDropByte:
            Post(kEventUnknownByte, taken);
            break;
        case CResponseStep::Action::kFlush:
            Post(kEventIncomplete, taken);
            break;
        case CResponseStep::Action::kAck:
            SendAck(result.ackByte);
            break;
        case CResponseStep::Action::kWait:
            break;
    }
}

void CResponseParse::Deliver(CEventData* raw, const ResponseDefinition& row) {
    CEventData* converted = ConvertResponse(raw, row);
    uint32_t responseType = (row.flags & kFlagStatusResponse) ? kEventStatusResponse : kEventOtherResponse;
    WriteTrace(kTraceCategoryLibrary, u"--,,,ResponseDataParse,ResponseEvent[%08x],ResponseType[%08x]",
               row.eventCode, responseType);
    if (converted == nullptr) {
        // No memory for the converted payload: the bytes still go out as the raw variant and as
        // the response type, and the converted kind is not posted with bytes it does not mean.
        Post(row.eventCode | kEventRawVariantBit, CEventData::Copy(*raw));
        Post(responseType, raw);
    } else if (converted != raw) {
        Post(row.eventCode | kEventRawVariantBit, CEventData::Copy(*raw));
        Post(row.eventCode, converted);
        Post(responseType, raw);
    } else {
        // Copied before the post: the receiver owns raw from then on.
        CEventData* copy = CEventData::Copy(*raw);
        Post(row.eventCode, raw);
        Post(responseType, copy);
    }
}

void CResponseParse::Post(uint32_t eventCode, CEventData* payload) {
    if (payload == nullptr)
        return;
    if (manager.post == nullptr) {
        delete payload;
        return;
    }
    manager.post(manager.context, eventCode, payload);
}

void CResponseParse::SendAck(uint8_t byte) {
    if (manager.ack != nullptr)
        manager.ack(manager.context, byte);
}

CEventData* CResponseParse::ReadResponse(uint32_t count) {
    if (count == 0 || buffer == nullptr)
        return nullptr;
    ScopedLock guard(buffer->lock);
    const ReceivedBytes bytes = buffer->Front();
    if (bytes.Size() < count)
        return nullptr;
    CEventData* result = CEventData::Allocate(count);
    if (result == nullptr)
        return nullptr;
    bytes.CopyFront(result->Data(), count);
    buffer->DeleteData(count);
    return result;
}

CEventData* CResponseParse::ConvertResponse(CEventData* raw, const ResponseDefinition& row) {
    if (row.flags & kFlagAcknowledge)
        SendAck(kAckByte);
    return ConvertPayload(raw, row);
}

}  // namespace qvx
