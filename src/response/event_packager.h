// Joins replies that the device sends in several acknowledged blocks into one event, posted back
// to the response manager under the block's code with 0x20000 in place of 0x50000.
#pragma once

#include <cstdint>

#include "platform/sync.h"
#include "response/event_data.h"

namespace qvx {

#pragma pack(push, 1)
// Heads the payload of event 0x2004A; clients read it byte for byte (little-endian, packed).
struct TransferRecord {
    int32_t fNumber1;
    uint8_t fChar1;
    uint8_t fChar2;
    int32_t fNumber2;
    int32_t fNumber3;
    int32_t sNumber[7];
    uint32_t dataLength;
};
#pragma pack(pop)
static_assert(sizeof(TransferRecord) == 46);

constexpr uint32_t kEventTransfer = 0x2004A;

// Where finished payloads go; post takes ownership.
struct PackageSink {
    void* context = nullptr;
    void (*post)(void* context, uint32_t eventCode, CEventData* payload) = nullptr;
};

class CEventPackager {
  public:
    CEventPackager();
    virtual ~CEventPackager();
    CEventPackager(const CEventPackager&) = delete;
    CEventPackager& operator=(const CEventPackager&) = delete;

    void SetManager(const PackageSink& sink) { manager = sink; }
    // One block of a multi-block reply, or the port event 0x40002. Other codes are ignored.
    void PackageEvent(uint32_t eventCode, const uint8_t* bytes, uint32_t length);

    // Whether the port events or replies of this code go to the packager at all.
    static bool IsPackagedCode(uint32_t eventCode);

    TransferRecord Record() const;
    bool IsAssembling() const;

  private:
    void AddBlockBytes(const uint8_t* bytes, uint32_t length);
    void AddHexData(const uint8_t* text, uint32_t length);
    void UpdateRecord(const uint8_t* text, uint32_t length);
    void Finish(uint32_t eventCode);
    void FinishNumberList(uint32_t eventCode);
    void FinishTransfer();
    void Discard();
    void Post(uint32_t eventCode, CEventData* payload);

    TransferRecord transfer{};
    TransferRecord* record = &transfer;
    CEventData* current = nullptr;
    PackageSink manager;
    mutable CriticalSection lock;
};

}  // namespace qvx
