/*
 * Holds a heap block exactly as long as its contents, so each non-empty append builds a new block.
 * Allocation never throws: a failure shows as an empty object after construction or assignment, as
 * 1 from Append, and as null from the static makers.
 */
#include "response/event_data.h"

#include <cstring>
#include <new>

namespace qvx {

CEventData::CEventData(const void* bytes, uint32_t count) {
    Assign(bytes, count);
}

CEventData::CEventData(const CEventData& other) {
    Assign(other.data, other.length);
}

CEventData& CEventData::operator=(const CEventData& other) {
    if (this == &other)
        return *this;
    // Assign only fills an empty object, so the old block goes first; if the allocation then
    // fails, this object is empty and holds no stale bytes.
    delete[] data;
    data = nullptr;
    length = 0;
    Assign(other.data, other.length);
    return *this;
}

CEventData::~CEventData() {
    delete[] data;
}

void CEventData::Assign(const void* bytes, uint32_t count) {
    if (count == 0 || bytes == nullptr)
        return;
    data = new (std::nothrow) uint8_t[count];
    if (data == nullptr)
        return;
    std::memcpy(data, bytes, count);
    length = count;
}

uint32_t CEventData::Append(const void* bytes, uint32_t count) {
    if (bytes == nullptr)
        count = 0;
    // Summed in 64 bits: 0xFFFFFFFF + 1 gives 0x100000000 and is refused, where 32 bits would wrap
    // to 0.
    uint64_t total = uint64_t(length) + count;
    if (total == 0 || total > 0xFFFFFFFFu)
        return 1;
    if (count == 0)
        return 0;
    uint8_t* joined = new (std::nothrow) uint8_t[total];
    if (joined == nullptr)
        return 1;
    if (length != 0)
        std::memcpy(joined, data, length);
    // The old block is freed only after this copy, so bytes may point into this object's own data.
    std::memcpy(joined + length, bytes, count);
    delete[] data;
    data = joined;
    length = uint32_t(total);
    return 0;
}

CEventData* CEventData::Copy(const CEventData& other) {
    return Create(other.data, other.length);
}

CEventData* CEventData::Create(const void* bytes, uint32_t count) {
    CEventData* result = new (std::nothrow) CEventData(bytes, count);
    // A payload whose bytes found no room is no payload: posted, it would say something else.
    if (result != nullptr && bytes != nullptr && count != 0 && result->length != count) {
        delete result;
        return nullptr;
    }
    return result;
}

CEventData* CEventData::Allocate(uint32_t count) {
    CEventData* result = new (std::nothrow) CEventData();
    if (result == nullptr || count == 0)
        return result;
    // The trailing parentheses zero the block.
    result->data = new (std::nothrow) uint8_t[count]();
    if (result->data == nullptr) {
        delete result;
        return nullptr;
    }
    result->length = count;
    return result;
}

}  // namespace qvx
