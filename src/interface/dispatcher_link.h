// What the exports and the port instances need from the process-wide dispatcher. The dispatcher is
// built on top of this subsystem (it finds instances in the registry and drives their gates), so
// this subsystem never includes it: it reaches it through this table of plain functions, which
// the library installs once before process attach (the dispatcher's own binding fills it). Until
// a table is installed there is no dispatcher, and Open fails as when it cannot be created.
#pragma once

#include <cstdint>
#include <memory>

#include "quorvex/quorvex.h"
#include "response/manager_host.h"

namespace qvx {

class CInputOutputControl;  // opaque here
struct DeviceCheckLink;

struct DispatcherLink {
    // Null when it could not be created. The shared pointer is made by the binding, where the
    // dispatcher's type is complete: only there does it hook up the dispatcher's weak_from_this,
    // through which the dispatcher's own users take their references (made here, where the type
    // is opaque, those would hold nothing).
    std::shared_ptr<CInputOutputControl> (*create)() = nullptr;

    uint32_t (*sendReceive)(CInputOutputControl* dispatcher, uint64_t handle, const void* sendBuffer,
                            uint64_t sendLength, uint64_t* written, uint32_t eventKind, uint32_t timeout,
                            void* receiveBuffer, uint64_t receiveSize, uint64_t* received) = nullptr;
    uint32_t (*ioctl)(CInputOutputControl* dispatcher, uint64_t handle, uint32_t code, const void* input,
                      uint64_t inputSize, void* output, uint64_t outputSize, uint64_t* returned) = nullptr;
    uint32_t (*registerCallback)(CInputOutputControl* dispatcher, uint64_t handle, uint32_t kind,
                                 QvxCallback function, uint64_t context) = nullptr;
    uint32_t (*unRegisterCallback)(CInputOutputControl* dispatcher, uint64_t handle, uint32_t kind,
                                   QvxCallback function, uint64_t context) = nullptr;
    void (*removeAllCallbacks)(CInputOutputControl* dispatcher, uint64_t handle) = nullptr;
    // Hands one event to the handle's callbacks and returns when all have returned.
    void (*dispatchEvent)(CInputOutputControl* dispatcher, uint32_t kind, const void* data, uint32_t size,
                          uint64_t handle) = nullptr;
    // The port configuration status watcher: an instance opened without a device name waits there.
    void (*watchConfiguration)(CInputOutputControl* dispatcher, uint64_t handle) = nullptr;
    void (*stopWatchingConfiguration)(CInputOutputControl* dispatcher, uint64_t handle) = nullptr;
    // What the response and status managers of an instance run against.
    ManagerHost (*managerHost)(CInputOutputControl* dispatcher) = nullptr;
    // The device check of the port instances (interface/device_check_link.h); null: none.
    const DeviceCheckLink* deviceCheck = nullptr;
};

// Installed once, before the first Open; the table is copied.
void InstallDispatcherLink(const DispatcherLink& link);
// The installed table (all null before InstallDispatcherLink).
const DispatcherLink& GetDispatcherLink();

}  // namespace qvx
