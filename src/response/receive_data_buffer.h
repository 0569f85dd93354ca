// The growable ring into which every byte received on a port instance's channel is appended before
// it is understood. The parser looks at the front without removing, decides, and removes after.
//
// Invariants the parser relies on: every storage byte that holds no received data is zero, and
// there is always at least one free byte, so the byte at writeIndex is zero and stops any scan
// for a terminating zero.
#pragma once

#include <cstdint>

#include "platform/sync.h"
#include "platform/types.h"
#include "response/received_bytes.h"

namespace qvx {

class CReceiveDataBuffer {
  public:
    CReceiveDataBuffer() = default;
    // Closes both events and frees the storage.
    virtual ~CReceiveDataBuffer();
    CReceiveDataBuffer(const CReceiveDataBuffer&) = delete;
    CReceiveDataBuffer& operator=(const CReceiveDataBuffer&) = delete;

    // The owner creates both events (manual reset, not signalled) before handing the buffer out.
    // False when an event could not be created.
    bool CreateEvents();

    // 1 (nothing done) for no bytes, else 0. Also 1 when the storage could not grow: the bytes are
    // dropped rather than overwriting what is stored.
    uint32_t AddData(const void* bytes, uint32_t count);
    // 1 and the little-endian value of count (1 to 4) bytes at offset when they are stored; else 0.
    uint32_t PeekValue(uint32_t offset, uint32_t count, uint32_t* value);
    // length 0 on entry: terminator mode (length of the run up to and including the first zero);
    // otherwise counted mode (copies length bytes). 0 done, 1 gave up (abort or a second without
    // news), 0xFFFFFFFF destination missing in counted mode. Never removes anything.
    uint32_t GetData(void* destination, uint32_t* length);
    // Removes count bytes from the front (all of them when fewer are stored). Always 0.
    uint32_t DeleteData(uint32_t count);
    // Stored byte count; the caller holds the lock.
    uint32_t GetDataSize() const;

    // Under the lock: the length of the front run up to and including the first stored zero
    // byte. False when no zero byte is stored yet.
    bool FindTerminator(uint32_t* count) const;
    // Under the lock: the stored bytes, front first, as they lie in the ring.
    ReceivedBytes Front() const;

    // Empties the buffer on the owner's behalf: sets abortEvent so that waiting reads give up, and
    // counts the emptying, so that a reader that was waiting for the rest of a response knows its
    // bytes are gone even when new bytes arrive (and reset abortEvent) before it looks.
    void Clear();
    uint32_t Generation() const;

    // The data event is set and reset only through these (and the operations above), under the
    // lock, so that its state is known without asking the platform on every look.
    void SignalData();
    void ResetDataEvent();

    // Read-only views for tests and the manager.
    uint32_t Capacity() const { return capacity; }
    uint32_t ReadIndex() const { return readIndex; }
    uint32_t WriteIndex() const { return writeIndex; }
    bool IsEmpty() const { return isEmpty != 0; }
    const uint8_t* Storage() const { return storage; }

    // Reached directly by the owner: the parser waits on both events, the manager sets
    // abortEvent and takes the lock to read the stored count.
    Handle dataEvent = kNullHandle;
    Handle abortEvent = kNullHandle;
    mutable CriticalSection lock;

  private:
    // Waits with the lock released for new data or abort. True when new data arrived.
    bool WaitForMoreData();
    void CopyOut(uint8_t* destination, uint32_t count) const;
    void BecomeEmpty();

    uint32_t isEmpty = 1;
    uint32_t capacity = 0;
    uint32_t writeIndex = 0;
    uint32_t readIndex = 0;
    uint8_t* storage = nullptr;
    bool dataSignalled = false;  // mirrors dataEvent
    uint32_t generation = 0;     // number of Clear calls
};

}  // namespace qvx
