// The component holder of one handle: what every component of a port instance receives as its
// owner, and through which it reaches the handle, the service binding, the port information, the
// dispatcher, the managers and the model database.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace qvx {

class CSVTIF;
class CPortInfo;
class CDeviceIdentify;
class CInputOutputControl;
class CResponseManager;
class CStatusManager;

class CInstanceList {
  public:
    CInstanceList();
    // Destroys the binding, the port information and the device identification, in this order.
    virtual ~CInstanceList();
    CInstanceList(const CInstanceList&) = delete;
    CInstanceList& operator=(const CInstanceList&) = delete;

    // Created on first use by whoever asks first (new CSVTIF(), new CPortInfo(this),
    // new CDeviceIdentify(this)); null when the allocation failed, and the caller does without.
    CSVTIF* GetBinding();
    CPortInfo* GetPortInfo();
    CDeviceIdentify* GetIdentify();

    // Not owned.
    CInputOutputControl* GetDispatcher() const { return dispatcher_; }
    void SetDispatcher(CInputOutputControl* dispatcher) { dispatcher_ = dispatcher; }
    CResponseManager* GetResponseManager() const { return responseManager_; }
    void SetResponseManager(CResponseManager* manager) { responseManager_ = manager; }
    CStatusManager* GetStatusManager() const { return statusManager_; }
    void SetStatusManager(CStatusManager* manager) { statusManager_ = manager; }

    uint64_t GetHandle() const { return handle_; }
    void SetHandle(uint64_t handle) { handle_ = handle; }

  private:
    CriticalSection createLock_;  // makes "created on first use" safe for concurrent first users
    CSVTIF* binding_ = nullptr;
    CPortInfo* portInfo_ = nullptr;
    CInputOutputControl* dispatcher_ = nullptr;
    CResponseManager* responseManager_ = nullptr;
    CStatusManager* statusManager_ = nullptr;
    uint64_t handle_ = 0;
    CDeviceIdentify* identify_ = nullptr;
};

}  // namespace qvx
