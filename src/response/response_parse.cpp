#include "response/response_parse.h"

#include <cstring>
#include <new>

#include "diag/trace.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "response/receive_data_buffer.h"

namespace qvx {

namespace {

constexpr uint32_t kUnknownByteDelayMs = 100;
constexpr uint32_t kPollSleepMs = 10;
constexpr uint32_t kStartAttempts = 10;
constexpr uint32_t kStartRetrySleepMs = 100;
constexpr uint32_t kExitWaitMs = 5000;
constexpr uint32_t kMultiBlockLastType = 0x40;
constexpr uint32_t kHeaderBlockTransfer = 0xFF53;  // 53h FFh
constexpr uint32_t kHeaderTextBlocks = 0x8131;     // 31h 81h

bool IsDigit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

void PutChar16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

uint16_t SignExtend(uint8_t byte) {
    return uint16_t(int16_t(int8_t(byte)));
}

// Payload builders; each returns null when out of memory.
CEventData* NumberList(const uint8_t* text, uint32_t length) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = text[i];
        if (byte == 0x1F || byte == 0x00)
            ++count;
        else if (!IsDigit(byte))
            break;
    }
    uint8_t* out = count != 0 ? new (std::nothrow) uint8_t[count * 4] : nullptr;
    if (count != 0 && out == nullptr)
        return nullptr;
    uint32_t accumulator = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < length && written < count; ++i) {
        uint8_t byte = text[i];
        if (IsDigit(byte)) {
            accumulator = accumulator * 10 + (byte - '0');
        } else if (byte == 0x1F || byte == 0x00) {
            PutU32(out + 4 * written++, accumulator);
            accumulator = 0;
        } else {
            break;
        }
    }
    CEventData* result = CEventData::Create(out, count * 4);
    delete[] out;
    return result;
}

CEventData* CharacterText(const uint8_t* text, uint32_t length, bool asList) {
    uint64_t characters = uint64_t(length) + (asList ? 1 : 0);
    if (characters * 2 > 0xFFFFFFFFu)
        return nullptr;
    if (characters == 0)
        return CEventData::Create(nullptr, 0);
    uint8_t* out = new (std::nothrow) uint8_t[characters * 2]();
    if (out == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < length; ++i) {
        uint16_t character = (asList && text[i] == 0x1F) ? 0 : SignExtend(text[i]);
        PutChar16(out + 2 * i, character);
    }
    CEventData* result = CEventData::Create(out, uint32_t(characters * 2));
    delete[] out;
    return result;
}

// False when the text is not a well-formed counted list (the caller then delivers the text);
// otherwise *list is the list, or null when out of memory.
bool CountedList(const uint8_t* text, uint32_t length, CEventData** list) {
    if (length < 2 || (text[0] & 0x30) != 0x30)
        return false;
    uint32_t count = text[0] - 0x30u;
    if (length != 3 * count + 2 || text[length - 1] != 0)
        return false;
    for (uint32_t i = 1; i < length - 1; ++i) {
        if (!IsDigit(text[i]))
            return false;
    }
    uint8_t out[4 * 0xD0];
    for (uint32_t n = 0; n < count; ++n) {
        const uint8_t* group = text + 1 + 3 * n;
        PutU32(out + 4 * n, 100u * (group[0] - '0') + 10u * (group[1] - '0') + (group[2] - '0'));
    }
    *list = CEventData::Create(out, count * 4);
    return true;
}

bool IsSpace(uint8_t byte) {
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

// A signed decimal number with the clamping of the C library's conversion.
CEventData* Number(const uint8_t* text, uint32_t length) {
    uint32_t i = 0;
    while (i < length && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t magnitude = 0;
    for (; i < length && IsDigit(text[i]); ++i) {
        if (magnitude <= int64_t(1) << 32)
            magnitude = magnitude * 10 + (text[i] - '0');
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    uint8_t out[4];
    PutU32(out, uint32_t(int32_t(value)));
    return CEventData::Create(out, 4);
}

}  // namespace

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
    ScopedLock guard(threadLock);
    if (buffer != nullptr)
        SetEvent(buffer->abortEvent);
    if (stopEvent != kNullHandle)
        SetEvent(stopEvent);
    if (thread == kNullHandle)
        return;
    if (WaitForSingleObject(thread, kExitWaitMs) != kWaitObject0) {
        WriteTrace(kTraceCategoryLibrary, u"--,,,CResponseParse::Exit,TerminateThread");
        TerminateThread(thread, kForcedEndExitCode);
    }
    CloseHandle(thread);
    thread = kNullHandle;
}

uint32_t CResponseParse::ResponseDataParse(void* argument) {
    ThreadArgument* own = static_cast<ThreadArgument*>(argument);
    own->parser->RunParser(own->stop);
    delete own;
    return 0;
}

void CResponseParse::RunParser(Handle stop) {
    Handle events[2] = {stop, dataEvent};
    bool timerRunning = false;
    uint64_t deadline = 0;
    while (WaitForEventPair(u"CResponseParse::ResponseDataParse", 2, events) == kWaitObject0 + 1)
        ParseOnce(&timerRunning, &deadline);
}

const ResponseDefinition* CResponseParse::MatchRow() {
    // One look at the front serves every row: a row's peek of headerLength bytes succeeds exactly
    // when that many are stored, and gives the low bytes of the same little-endian value. The data
    // event ends as the row-by-row peeks would leave it: set after a successful last peek, reset
    // after a failed one.
    ScopedLock guard(buffer->lock);
    passGeneration = buffer->Generation();
    const uint32_t stored = buffer->GetDataSize();
    uint32_t front = 0;
    if (stored != 0)
        buffer->PeekValue(0, stored < 4 ? stored : 4, &front);
    bool lastPeekFound = false;
    for (const ResponseDefinition* row = ResponseTable; row->eventCode != 0; ++row) {
        lastPeekFound = stored >= row->headerLength;
        if (!lastPeekFound)
            continue;
        uint32_t value = row->headerLength >= 4 ? front : front & ((1u << (8 * row->headerLength)) - 1);
        if ((value & row->headerMask) == row->headerValue)
            return row;
    }
    if (!lastPeekFound)
        buffer->ResetDataEvent();
    return nullptr;
}

void CResponseParse::ParseOnce(bool* timerRunning, uint64_t* deadline) {
    passGeneration = buffer->Generation();
    if (StoredCount() > pendingLimit) {
        // Flooded faster than unknown bytes are dropped one by one.
        Flush();
        *timerRunning = false;
        return;
    }
    const ResponseDefinition* row = MatchRow();
    if (row == nullptr) {
        // Nothing stored (the owner emptied the buffer): no byte waits for its drop, and a delay
        // left running would drop the first byte of whatever arrives next without its own delay.
        if (StoredCount() == 0) {
            *timerRunning = false;
            return;
        }
        // Likewise a delay that began before the owner emptied the buffer belongs to a byte that
        // is gone; the byte now at the front gets a delay of its own.
        if (*timerRunning && timerGeneration != passGeneration)
            *timerRunning = false;
        // The failed peeks of the scan may have reset the data event; with the timer running the
        // thread must come back to drop the byte even when nothing more arrives, or a lone
        // unknown byte would stay (and hold up everything behind it) until the next bytes come.
        buffer->SignalData();
        if (!*timerRunning) {
            *timerRunning = true;
            timerGeneration = passGeneration;
            *deadline = GetCurrentTimeMs() + kUnknownByteDelayMs;
            Sleep(kPollSleepMs);
        } else if (GetCurrentTimeMs() > *deadline) {
            Post(kEventUnknownByte, ReadResponse(1));
            *timerRunning = false;
        } else {
            Sleep(kPollSleepMs);
        }
        return;
    }
    // A response whose bytes the owner emptied away is simply over; what arrived since is new.
    if (!TakeAndDeliver(*row) && buffer->Generation() == passGeneration)
        Flush();
    *timerRunning = false;
}

bool CResponseParse::ResponseLength(const ResponseDefinition& row, uint32_t* total) {
    uint64_t length = row.fixedLength;
    if (row.lengthFieldSize != 0) {
        uint32_t field = 0;
        if (buffer->PeekValue(row.lengthFieldOffset, row.lengthFieldSize, &field) == 0)
            return false;
        length += field;
    }
    // A length field that points past what 32 bits can count is no response we can ever take.
    if (length == 0 || length > 0xFFFFFFFFu || length > pendingLimit)
        return false;
    *total = uint32_t(length);
    return true;
}

bool CResponseParse::WaitForTerminator(uint32_t* count) {
    // The buffer's terminator mode, bounded: finds the run under the lock, waits with it released,
    // and gives up once more than the pending limit is stored without a zero byte.
    ScopedLock guard(buffer->lock);
    while (!buffer->FindTerminator(count)) {
        if (buffer->GetDataSize() > pendingLimit)
            return false;
        buffer->ResetDataEvent();
        buffer->lock.Leave();
        bool arrived = WaitForData();
        buffer->lock.Enter();
        if (!arrived)
            return false;
    }
    return true;
}

uint32_t CResponseParse::StoredCount() {
    ScopedLock guard(buffer->lock);
    return buffer->GetDataSize();
}

bool CResponseParse::WaitForData() {
    Handle events[2] = {buffer->abortEvent, buffer->dataEvent};
    return WaitForMultipleObjects(2, events, false, 1000) == kWaitObject0 + 1 &&
           buffer->Generation() == passGeneration;
}

bool CResponseParse::TakeAndDeliver(const ResponseDefinition& row) {
    CEventData* raw = nullptr;
    if (row.flags == kFlagMultiBlock) {
        raw = ReadMultiBlockResponse(row.headerValue);
    } else if (row.fixedLength != 0) {
        uint32_t total = 0;
        if (!ResponseLength(row, &total))
            return false;
        raw = ReadResponse(total);
    } else {
        uint32_t count = 0;
        if (!WaitForTerminator(&count))
            return false;
        raw = ReadResponse(count);
    }
    if (raw == nullptr)
        return false;
    Deliver(raw, row);
    return true;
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

void CResponseParse::Flush() {
    uint32_t stored = 0;
    {
        ScopedLock guard(buffer->lock);
        stored = buffer->GetDataSize();
    }
    if (stored > 0)
        Post(kEventIncomplete, ReadResponse(stored));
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
    if (count == 0)
        return nullptr;
    // The bytes are copied and removed under one hold of the lock, so that a concurrent emptying
    // of the buffer cannot make the removal take bytes that arrived later. The allocation
    // follows what is stored, never what a length field announced.
    ScopedLock guard(buffer->lock);
    while (buffer->GetDataSize() < count) {
        buffer->ResetDataEvent();
        buffer->lock.Leave();
        bool arrived = WaitForData();
        buffer->lock.Enter();
        if (!arrived)
            return nullptr;
    }
    CEventData* result = CEventData::Allocate(count);
    if (result == nullptr)
        return nullptr;
    uint32_t length = count;
    if (buffer->GetData(result->Data(), &length) != 0) {
        delete result;
        return nullptr;
    }
    buffer->DeleteData(count);
    return result;
}

CEventData* CResponseParse::ConvertResponse(CEventData* raw, const ResponseDefinition& row) {
    const uint32_t flags = row.flags;
    if (flags & kFlagAcknowledge)
        SendAck(kAckByte);
    if (flags & kFlagEmpty)
        return CEventData::Create(nullptr, 0);
    const uint8_t* bytes = raw->Data();
    uint32_t length = raw->Length();
    if (flags & kFlagStatusBits) {
        uint32_t taken = length < 4 ? length : 4;
        uint32_t value = 0;
        for (uint32_t i = 0; i < taken; ++i)
            value |= uint32_t(bytes[i]) << (8 * i);
        value &= ~row.headerMask;
        uint8_t out[4] = {};
        PutU32(out, value);
        CEventData* bits = length <= 4 ? CEventData::Create(out, length) : CEventData::Copy(*raw);
        if (bits != nullptr && length > 4)
            std::memcpy(bits->Data(), out, 4);
        return bits;
    }

    uint32_t strip = flags & kStripModeMask;
    if (strip == 0)
        return raw;
    uint32_t begin = (strip & kStripHeader) ? row.headerLength : 0;
    uint32_t end = (strip & kStripTerminator) ? (length > 0 ? length - 1 : 0) : length;
    if (begin > end)
        begin = end;
    const uint8_t* text = bytes + begin;
    uint32_t textLength = end - begin;

    // Each builder gives null only when out of memory; only text that is not what its row
    // expects (a malformed counted list) and rows without a builder deliver the stripped text.
    if (flags & kStripHeader) {
        if ((flags & kFlagList) && (flags & kFlagNumber))
            return NumberList(text, textLength);
        if ((flags & kFlagList) && (flags & kFlagText))
            return CharacterText(text, textLength, true);
        if ((flags & kFlagCountedList) && (flags & kFlagNumber)) {
            CEventData* list = nullptr;
            return CountedList(text, textLength, &list) ? list : CEventData::Create(text, textLength);
        }
        if (flags & kFlagNumber)
            return Number(text, textLength);
        if (flags & kFlagText)
            return CharacterText(text, textLength, false);
    }
    return CEventData::Create(text, textLength);
}

CEventData* CResponseParse::ReadMultiBlockResponse(uint32_t headerValue) {
    CEventData* result = nullptr;
    uint32_t blockOffset = 2;
    auto takeEverything = [&]() {
        if (buffer->Generation() != passGeneration)
            return result;  // emptied by the owner: nothing stored belongs to this response
        uint32_t stored = 0;
        {
            ScopedLock guard(buffer->lock);
            stored = buffer->GetDataSize();
        }
        CEventData* rest = stored != 0 ? ReadResponse(stored) : nullptr;
        if (rest != nullptr) {
            if (result == nullptr)
                result = rest;
            else {
                result->Append(rest->Data(), rest->Length());
                delete rest;
            }
        }
        return result;
    };
    while (result == nullptr || result->Length() == 0) {
        if (!WaitForData() || blockOffset > pendingLimit || StoredCount() > pendingLimit)
            return takeEverything();
        if (headerValue == kHeaderBlockTransfer) {
            for (;;) {
                uint32_t stored = 0;
                {
                    ScopedLock guard(buffer->lock);
                    stored = buffer->GetDataSize();
                }
                if (stored >= blockOffset)
                    break;
                if (blockOffset > pendingLimit)
                    return takeEverything();
                if (!WaitForData())
                    return takeEverything();
                buffer->ResetDataEvent();
            }
            uint32_t head = 0;
            if (buffer->PeekValue(blockOffset, 3, &head) == 0)
                continue;
            blockOffset += 3 + (head >> 8);
            if ((head & 0xFF) == kMultiBlockLastType) {
                CEventData* whole = ReadResponse(blockOffset);
                if (whole != nullptr) {
                    delete result;
                    result = whole;
                }
            }
        } else if (headerValue == kHeaderTextBlocks) {
            uint32_t count = 0;
            if (WaitForTerminator(&count)) {
                CEventData* block = ReadResponse(count);
                if (block != nullptr) {
                    delete result;
                    result = block;
                }
            }
        } else {
            return takeEverything();
        }
        SendAck(kBlockAckByte);
    }
    return result;
}

}  // namespace qvx
