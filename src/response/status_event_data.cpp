/*
 * Copies a payload into an owned heap block, where a length left at 0 is the only sign that the
 * block's allocation failed.
 */
#include "response/status_event_data.h"

#include <cstring>
#include <new>

namespace qvx {

CStatusEventData::CStatusEventData(const void* bytes, uint32_t count) {
    if (bytes == nullptr || count == 0)
        return;
    data = new (std::nothrow) uint8_t[count];
    if (data == nullptr)
        return;
    std::memcpy(data, bytes, count);
    length = count;
}

// Deep copy, so each destructor frees its own block.
CStatusEventData::CStatusEventData(const CStatusEventData& other)
    : CStatusEventData(other.data, other.length) {}

CStatusEventData::~CStatusEventData() {
    delete[] data;
}

CStatusEventData* CStatusEventData::Create(const void* bytes, uint32_t count) {
    CStatusEventData* result = new (std::nothrow) CStatusEventData(bytes, count);
    // With 8 bytes requested and no memory, length 0 differs from 8 and gives null; null bytes
    // give a valid empty payload.
    if (result != nullptr && bytes != nullptr && count != 0 && result->length != count) {
        delete result;
        return nullptr;
    }
    return result;
}

CStatusEventData* CStatusEventData::Copy(const CStatusEventData& other) {
    return Create(other.data, other.length);
}

}  // namespace qvx
