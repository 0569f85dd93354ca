/*
 * Keeps received bytes in a ring that AddData fills at writeIndex and DeleteData empties at
 * readIndex; PeekValue, Front, FindTerminator and GetData look without removing. A reader short of
 * bytes resets the data event under the lock, then releases the lock and waits. AddData signals
 * under the same lock, so bytes that arrive between the reset and the wait still wake the reader.
 * Clear makes waiting readers give up through the abort event, which stays set until an AddData
 * succeeds. Locked methods call each other, so the lock must let its owning thread enter again.
 */
#include "response/receive_data_buffer.h"

#include <cstring>
#include <new>

namespace qvx {

namespace {
constexpr uint32_t kFirstCapacity = 4096;
constexpr uint32_t kNewDataWaitMs = 1000;
constexpr int kAbortDrainWaits = 10;
constexpr uint32_t kAbortDrainWaitMs = 50;
}  // namespace

CReceiveDataBuffer::~CReceiveDataBuffer() {
    if (dataEvent != kNullHandle)
        CloseHandle(dataEvent);
    if (abortEvent != kNullHandle)
        CloseHandle(abortEvent);
    delete[] storage;
}

bool CReceiveDataBuffer::CreateEvents() {
    if (dataEvent == kNullHandle)
        dataEvent = CreateEvent(false);
    if (abortEvent == kNullHandle)
        abortEvent = CreateEvent(false);
    return dataEvent != kNullHandle && abortEvent != kNullHandle;
}

void CReceiveDataBuffer::Clear() {
    ScopedLock guard(lock);
    SetEvent(abortEvent);
    DeleteData(GetDataSize());
    // Counted even when nothing was stored.
    ++generation;
}

uint32_t CReceiveDataBuffer::Generation() const {
    ScopedLock guard(lock);
    return generation;
}

void CReceiveDataBuffer::SignalData() {
    ScopedLock guard(lock);
    if (!dataSignalled)
        SetEvent(dataEvent);
    dataSignalled = true;
}

void CReceiveDataBuffer::ResetDataEvent() {
    ScopedLock guard(lock);
    if (dataSignalled)
        ResetEvent(dataEvent);
    dataSignalled = false;
}

uint32_t CReceiveDataBuffer::GetDataSize() const {
    if (isEmpty != 0)
        return 0;
    // Equal indexes cannot mean a full ring, because AddData keeps one byte free. When wrapped,
    // with capacity 4096, readIndex 4090 and writeIndex 10, the size is 10 + 4096 - 4090 = 16.
    if (readIndex <= writeIndex)
        return writeIndex - readIndex;
    return writeIndex + capacity - readIndex;
}

uint32_t CReceiveDataBuffer::AddData(const void* bytes, uint32_t count) {
    if (count == 0 || bytes == nullptr)
        return 1;
    const uint8_t* source = static_cast<const uint8_t*>(bytes);

    // While a reader is being made to give up, let it see the abort before new bytes wake it.
    if (WaitForSingleObject(abortEvent, 0) == kWaitObject0) {
        for (int i = 0; i < kAbortDrainWaits; ++i) {
            if (WaitForSingleObject(dataEvent, kAbortDrainWaitMs) != kWaitObject0)
                break;
        }
    }

    ScopedLock guard(lock);
    if (storage == nullptr && capacity == 0) {
        uint64_t first = uint64_t(count) * 2;
        if (first < kFirstCapacity)
            first = kFirstCapacity;
        if (first > 0xFFFFFFFFu)
            return 1;
        storage = new (std::nothrow) uint8_t[first]();
        if (storage == nullptr)
            return 1;
        capacity = uint32_t(first);
    }

    uint32_t stored = GetDataSize();
    // An exact fit grows too, since it would use up the free byte: with 4000 of 4096 stored, 96
    // more bytes double the ring to 8192. A count of at least the capacity is added to it instead
    // (4096 + 5000 = 9096), which also leaves room to spare.
    if (capacity - stored <= count) {
        uint64_t grown = capacity > count ? uint64_t(capacity) * 2 : uint64_t(capacity) + count;
        if (grown > 0xFFFFFFFFu)
            return 1;
        uint8_t* larger = new (std::nothrow) uint8_t[grown]();
        if (larger == nullptr)
            return 1;
        // Copying straightens a wrapped ring, so the stored bytes start at 0 in the new block; the
        // rest of it is already zero.
        CopyOut(larger, stored);
        std::memcpy(larger + stored, source, count);
        delete[] storage;
        storage = larger;
        capacity = uint32_t(grown);
        readIndex = 0;
        writeIndex = stored + count;
    } else {
        uint32_t untilEnd = capacity - writeIndex;
        // A count that just reaches the end takes the other branch, which sets writeIndex to 0, so
        // it never equals the capacity. With capacity 4096 and writeIndex 4090, 10 bytes split
        // into 6 and 4 and writeIndex becomes 4.
        if (count < untilEnd) {
            std::memcpy(storage + writeIndex, source, count);
            writeIndex += count;
        } else {
            std::memcpy(storage + writeIndex, source, untilEnd);
            std::memcpy(storage, source + untilEnd, count - untilEnd);
            writeIndex = count - untilEnd;
        }
    }
    SignalData();
    // Reached only once the bytes are stored; a failed add returns earlier and leaves the abort
    // standing.
    ResetEvent(abortEvent);
    isEmpty = 0;
    return 0;
}

uint32_t CReceiveDataBuffer::PeekValue(uint32_t offset, uint32_t count, uint32_t* value) {
    ScopedLock guard(lock);
    uint32_t stored = GetDataSize();
    if (uint64_t(stored) >= uint64_t(offset) + count && value != nullptr) {
        uint32_t result = 0;
        // The bytes 34 12 give 0x1234. The second condition keeps the shift below 32 bits.
        for (uint32_t i = 0; i < count && 8 * i < 32; ++i)
            result |= uint32_t(storage[(uint64_t(readIndex) + offset + i) % capacity]) << (8 * i);
        *value = result;
        // An earlier peek that wanted more may have reset the event although bytes are stored, so
        // it is set again.
        if (isEmpty == 0 && stored != 0)
            SignalData();
        return 1;
    }
    // Too few bytes: the event is reset so that the next wait lasts until AddData brings more.
    ResetDataEvent();
    return 0;
}

ReceivedBytes CReceiveDataBuffer::Front() const {
    ReceivedBytes bytes;
    const uint32_t stored = GetDataSize();
    if (stored == 0)
        return bytes;
    // The pointers lead into the ring itself, so they hold only until the lock is released or the
    // contents change.
    const uint32_t untilEnd = capacity - readIndex;
    bytes.first = storage + readIndex;
    bytes.firstLength = stored < untilEnd ? stored : untilEnd;
    bytes.second = storage;
    bytes.secondLength = stored - bytes.firstLength;
    return bytes;
}

bool CReceiveDataBuffer::FindTerminator(uint32_t* count) const {
    ScopedLock guard(lock);
    uint32_t stored = GetDataSize();
    if (stored == 0)
        return false;
    uint32_t firstPart = capacity - readIndex;
    if (firstPart > stored)
        firstPart = stored;
    // Searches up to the end of the storage, then the wrapped part. With capacity 4096, readIndex
    // 4090 and the zero at index 2, the count is 6 + 2 + 1 = 9.
    const void* zero = std::memchr(storage + readIndex, 0, firstPart);
    if (zero != nullptr) {
        *count = uint32_t(static_cast<const uint8_t*>(zero) - (storage + readIndex)) + 1;
        return true;
    }
    uint32_t secondPart = stored - firstPart;
    zero = secondPart != 0 ? std::memchr(storage, 0, secondPart) : nullptr;
    if (zero == nullptr)
        return false;
    *count = firstPart + uint32_t(static_cast<const uint8_t*>(zero) - storage) + 1;
    return true;
}

bool CReceiveDataBuffer::WaitForMoreData() {
    // The abort event comes first because the lowest signalled index is reported: when both are
    // set, the abort wins.
    Handle events[2] = {abortEvent, dataEvent};
    return WaitForMultipleObjects(2, events, false, kNewDataWaitMs) == kWaitObject0 + 1;
}

uint32_t CReceiveDataBuffer::GetData(void* destination, uint32_t* length) {
    if (length == nullptr)
        return 0xFFFFFFFFu;
    lock.Enter();
    if (*length == 0) {
        uint32_t found = 0;
        // Searched again after each wake-up, because the ring may have changed while the lock was
        // free. The failure return has already left the lock and must not leave it again.
        while (!FindTerminator(&found)) {
            ResetDataEvent();
            lock.Leave();
            if (!WaitForMoreData())
                return 1;
            lock.Enter();
        }
        *length = found;
        lock.Leave();
        return 0;
    }
    if (destination == nullptr) {
        lock.Leave();
        return 0xFFFFFFFFu;
    }
    // The time limit applies to each wait, so a slow but steady flow of bytes can take longer than
    // a second in total.
    while (GetDataSize() < *length) {
        ResetDataEvent();
        lock.Leave();
        if (!WaitForMoreData())
            return 1;
        lock.Enter();
    }
    CopyOut(static_cast<uint8_t*>(destination), *length);
    lock.Leave();
    return 0;
}

// The caller holds the lock and makes sure that count bytes are stored; this is not checked here.
void CReceiveDataBuffer::CopyOut(uint8_t* destination, uint32_t count) const {
    if (count == 0)
        return;
    uint32_t untilEnd = capacity - readIndex;
    if (count <= untilEnd) {
        std::memcpy(destination, storage + readIndex, count);
    } else {
        std::memcpy(destination, storage + readIndex, untilEnd);
        std::memcpy(destination + untilEnd, storage, count - untilEnd);
    }
}

void CReceiveDataBuffer::BecomeEmpty() {
    readIndex = 0;
    writeIndex = 0;
    isEmpty = 1;
    ResetDataEvent();
}

uint32_t CReceiveDataBuffer::DeleteData(uint32_t count) {
    ScopedLock guard(lock);
    if (count == 0)
        return 0;
    uint32_t stored = GetDataSize();
    if (stored < count) {
        if (storage != nullptr)
            std::memset(storage, 0, capacity);
        BecomeEmpty();
        return 0;
    }
    // Removed bytes are zeroed to keep free storage zero. With capacity 4096 and readIndex 4090,
    // removing 10 bytes clears 6 at the end and 4 at the start, and readIndex becomes 4.
    uint32_t untilEnd = capacity - readIndex;
    if (count < untilEnd) {
        std::memset(storage + readIndex, 0, count);
        readIndex += count;
    } else {
        std::memset(storage + readIndex, 0, untilEnd);
        std::memset(storage, 0, count - untilEnd);
        readIndex = count - untilEnd;
    }
    // The indexes meet only when the last byte has gone; isEmpty must then be set and the data
    // event reset.
    if (readIndex == writeIndex)
        BecomeEmpty();
    return 0;
}

}  // namespace qvx
