// Recognition of what the device sends back. One thread per port instance looks at the front of
// the receive buffer, finds the first row of the response table whose header matches, takes
// exactly the bytes of that response, converts its payload as the row says and posts the results.
// Every received byte ends in exactly one recognised response, one 0x501FC byte or one 0x501FD
// flush.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync.h"
#include "platform/types.h"
#include "response/event_data.h"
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

    CEventData* ReadResponse(uint32_t count);
    // The payload to deliver: a new one, raw itself when the row converts nothing, or null when
    // there was no memory for the converted payload.
    CEventData* ConvertResponse(CEventData* raw, const ResponseDefinition& row);
    CEventData* ReadMultiBlockResponse(uint32_t headerValue);

    Handle ThreadHandle() const { return thread; }

    // Most bytes the parser lets pile up behind one response before it gives the response up and
    // flushes what is stored (0x501FD): a device that streams a reply without end, announces a
    // length it never completes, or floods bytes that start nothing cannot make the buffer grow
    // without bound. Set before StartParsing.
    static constexpr uint32_t kDefaultPendingLimit = 16u << 20;
    void SetPendingLimit(uint32_t bytes) { pendingLimit = bytes; }

  private:
    struct ThreadArgument;
    static uint32_t ResponseDataParse(void* argument);
    void RunParser(Handle stop);
    // One pass over the front of the buffer; updates the unrecognised-byte deadline.
    void ParseOnce(bool* timerRunning, uint64_t* deadline);
    const ResponseDefinition* MatchRow();
    // True when the response's bytes were taken and delivered.
    bool TakeAndDeliver(const ResponseDefinition& row);
    bool ResponseLength(const ResponseDefinition& row, uint32_t* total);
    bool WaitForTerminator(uint32_t* count);
    void Deliver(CEventData* raw, const ResponseDefinition& row);
    void Flush();
    void Post(uint32_t eventCode, CEventData* payload);
    void SendAck(uint8_t byte);
    // Waits up to a second for new bytes or the abort; true for new bytes.
    bool WaitForData();
    uint32_t StoredCount();

    CReceiveDataBuffer* buffer = nullptr;
    ParseSink manager;
    Handle stopEvent = kNullHandle;
    Handle thread = kNullHandle;
    Handle dataEvent = kNullHandle;
    std::weak_ptr<void> keepAlive;
    uint32_t pendingLimit = kDefaultPendingLimit;
    uint32_t passGeneration = 0;   // the buffer's generation when the current pass began
    uint32_t timerGeneration = 0;  // the buffer's generation when the unrecognised-byte delay began
    CriticalSection threadLock;    // the thread handle is checked on the service's thread too
};

}  // namespace qvx
