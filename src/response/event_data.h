// One event payload: an owned byte block and its length, deep-copied at every hand-over so that
// each holder owns its bytes for as long as it needs them.
#pragma once

#include <cstdint>

namespace qvx {

class CEventData {
  public:
    CEventData() = default;
    // Copies length bytes; no allocation (and null data) for length 0 or null bytes. When the
    // allocation fails the payload is empty (length 0); callers that must know test Data().
    CEventData(const void* bytes, uint32_t length);
    CEventData(const CEventData& other);
    CEventData& operator=(const CEventData& other);
    virtual ~CEventData();

    // Replaces the bytes by the old bytes followed by the new ones. 0 done; 1 nothing to do
    // (old plus new length is 0) or out of memory, unchanged.
    uint32_t Append(const void* bytes, uint32_t length);

    const uint8_t* Data() const { return data; }
    uint8_t* Data() { return data; }
    uint32_t Length() const { return length; }

    // A copy allocated without throwing, every byte copied; null when out of memory (also when
    // only the bytes found no room).
    static CEventData* Copy(const CEventData& other);
    static CEventData* Create(const void* bytes, uint32_t length);
    // length zero bytes to be filled in by the caller; null when out of memory.
    static CEventData* Allocate(uint32_t length);

  private:
    void Assign(const void* bytes, uint32_t count);

    uint8_t* data = nullptr;
    uint32_t length = 0;
};

}  // namespace qvx
