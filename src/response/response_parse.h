// Recognition of what the device sends back. One thread per port instance drives the response
// step (response_step.h) over the front of the receive buffer: it takes exactly the bytes of each
// response the step finds, converts the payload as the row says, posts the results and sends the
// acknowledgements, and sleeps on the buffer's data event or until the step's next deadline.
// Every received byte ends in exactly one recognised response, one 0x501FC byte or one 0x501FD
// flush.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync.h"
#include "platform/types.h"
#include "response/event_data.h"
#include "response/response_step.h"
#include "response/response_table.h"

namespace qvx {

class CReceiveDataBuffer;

// Where the parser's results go: the owning response manager in the library, a recorder in tests.
// post takes ownership of the payload; ack sends one byte to the device and returns when it has
// gone out or failed.
struct ParseSink {
    void* context = nullptr;
    void (*post)(void* context, uint32_t eventCode, CEventData* payload) = nullptr;
    void (*ack)(void* context, uint8_t byte) = nullptr;
};

class CResponseParse {
  public:
    CResponseParse() = default;
    // Closes the stop event. The thread must have been stopped with Exit.
    virtual ~CResponseParse();
    CResponseParse(const CResponseParse&) = delete;
    CResponseParse& operator=(const CResponseParse&) = delete;

    // Wiring done by the owner when it starts: the buffer to read, where results go, and an
    // optional owner reference that each parser thread keeps, so that a thread abandoned by a
    // forced end still finds the parser and the buffer alive until it returns.
    void Wire(CReceiveDataBuffer* buffer, const ParseSink& sink, std::weak_ptr<void> keepAlive = {});
    // Creates a fresh stop event (manual reset, not set) and records the buffer's data event.
    bool PrepareStart();

    void StartParsing();
    void Exit();
    // Restarts the thread when it ended or was never started (called whenever bytes arrive).
    void CheckAlive();

    // Takes the first count bytes off the buffer as a new payload; null (and nothing taken) when
    // fewer are stored.
    CEventData* ReadResponse(uint32_t count);
    // The payload to deliver: a new one, raw itself when the row converts nothing, or null when
    // there was no memory for the converted payload. Sends the row's acknowledgement first.
    CEventData* ConvertResponse(CEventData* raw, const ResponseDefinition& row);

    Handle ThreadHandle() const { return thread; }

    // Most bytes the parser lets pile up behind one response before it gives the response up and
    // flushes what is stored (0x501FD): a device that streams a reply without end, announces a
    // length it never completes, or floods bytes that start nothing cannot make the buffer grow
    // without bound. Set before StartParsing.
    static constexpr uint32_t kDefaultPendingLimit = CResponseStep::kDefaultPendingLimit;
    void SetPendingLimit(uint32_t bytes) { pendingLimit = bytes; }

  private:
    struct ThreadArgument;
    class TickClock;
    struct ParserState;
    static uint32_t ResponseDataParse(void* argument);
    void RunParser(Handle stop);
    // Steps over everything stored until the step waits. Returns when to step again without news
    // (kNoDeadline: only on news), or kStopped when the stop event was found set on the way.
    uint64_t StepUntilWait(ParserState& state, Handle stop);
    // The parser is stopping: a response in progress ends as its waits would end on an abort.
    void GiveUpResponse(ParserState& state);
    // Steps under one hold of the buffer's lock, taking the bytes each result names, then carries
    // the results out in order. True when the step waits (its deadline in *wakeAt) or, giving
    // up, has nothing left in progress.
    bool StepBatch(ParserState& state, bool givingUp, uint64_t* wakeAt);
    static constexpr uint32_t kStepsPerBatch = 32;
    void CarryOut(const CResponseStep::Result& result, CEventData* taken);
    void Deliver(CEventData* raw, const ResponseDefinition& row);
    void Post(uint32_t eventCode, CEventData* payload);
    void SendAck(uint8_t byte);

    CReceiveDataBuffer* buffer = nullptr;
    ParseSink manager;
    Handle stopEvent = kNullHandle;
    Handle thread = kNullHandle;
    Handle dataEvent = kNullHandle;
    std::weak_ptr<void> keepAlive;
    uint32_t pendingLimit = kDefaultPendingLimit;
    CriticalSection threadLock;  // the thread handle is checked on the service's thread too
};

}  // namespace qvx
