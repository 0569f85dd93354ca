// The receiving side of one port instance: owns the receive buffer, the parser and the packager,
// receives the service's bytes, and turns everything the device sends into events that are queued
// for the callbacks (one at a time, in order) and kept as the latest event of each code for Ioctl
// reads.
//
// Lifetime: every thread that the manager starts (parser, queue, delivery, packager and worker
// threads) shares ownership of the manager's state, so a thread abandoned by a forced end, or a
// receive callback released by Exit, still finds everything it touches alive until it returns.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"
#include "response/event_data.h"
#include "response/manager_host.h"

namespace qvx {

class CReceiveDataBuffer;
class CResponseParse;
class CEventPackager;

// Codes whose replies also go to the packager.
bool IsPackagerEvent(uint32_t eventCode);

class CResponseManager {
  public:
    CResponseManager();
    virtual ~CResponseManager();
    CResponseManager(const CResponseManager&) = delete;
    CResponseManager& operator=(const CResponseManager&) = delete;

    // Nothing when started. The host is what the manager reaches of its port instance: in the
    // library the dispatcher's, in tests a recorder. False when the events that its threads wait
    // on could not be made: the manager stays stopped.
    bool Start(uint64_t handle, const ManagerHost& host);
    void Exit();

    // The service's receive callback (kind 0); context is the value given at registration.
    static uint32_t OnReceiveData(uint32_t eventCode, uint32_t valueCount, const uint32_t* values,
                                  uint32_t dataSize, const void* data, void* context);
    // Takes ownership of payload; null is ignored.
    void PostEvent(uint32_t eventCode, CEventData* payload);
    void AddEvent(uint32_t eventCode, const uint8_t* bytes, uint32_t length);
    void NotifyPortEvent(uint32_t eventCode, const uint8_t* bytes, uint32_t length);
    // Ioctl read of the latest event stored under exactly code (event code | 0x40000000).
    uint32_t GetResponse(uint32_t code, void* buffer, uint64_t size, uint64_t* returned);
    void ClearReceiveData();
    // Empties the latest-event table under the event lock and destroys the stored payloads, as
    // Exit does: reads of the latest events report no data until the device sends again.
    void ClearLatestEvents();
    void CleanupHandle(uint32_t all);

    bool IsStarted() const;
    // The context that OnReceiveData expects (what Start registers with the service).
    void* ReceiveContext() const;
    CReceiveDataBuffer& Buffer();
    CResponseParse& Parser();
    CEventPackager& Packager();
    // Number of worker threads not yet cleaned up.
    uint32_t WorkerCount() const;

    struct Core;

  private:
    std::shared_ptr<Core> core;
};

}  // namespace qvx
