// One status event payload: an owned byte block and its length.
#pragma once

#include <cstdint>

namespace qvx {

class CStatusEventData {
  public:
    // Copies length bytes; empty for length 0 or null bytes (and when out of memory).
    CStatusEventData(const void* bytes, uint32_t length);
    CStatusEventData(const CStatusEventData& other);
    // New payloads with every byte copied; null when out of memory, so that no empty payload
    // stands in for one whose bytes found no room.
    static CStatusEventData* Create(const void* bytes, uint32_t length);
    static CStatusEventData* Copy(const CStatusEventData& other);
    CStatusEventData& operator=(const CStatusEventData&) = delete;
    virtual ~CStatusEventData();

    const uint8_t* Data() const { return data; }
    uint32_t Length() const { return length; }

  private:
    uint32_t length = 0;
    uint8_t* data = nullptr;
};

}  // namespace qvx
