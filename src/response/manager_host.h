// What the response and status managers need from the rest of their port instance, as plain
// function pointers. In the library it is bound to the dispatcher, the instance registry and the
// instance's components (MakeDispatcherHost of the dispatcher's subsystem); tests bind it to recorders, so
// that the managers run in isolation.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"
#include "service/service_library.h"

namespace qvx {

class CStatusManager;

struct ManagerHost {
    void* context = nullptr;

    // Hands one event to the handle's callbacks; returns when all have returned. done, when given
    // and holding an event, is signalled when the delivery is over.
    void (*dispatchEvent)(void* context, uint32_t kind, const void* data, uint32_t size, uint64_t handle,
                          Handle* done) = nullptr;
    // One byte to the device through the instance's send path.
    void (*sendAckByte)(void* context, uint64_t handle, uint8_t byte) = nullptr;
    // Automatic status back customisation of the model. 0: no device identification, nothing to
    // do. Otherwise *received may have been changed (fourth byte cleared when the model asks so)
    // and the result is 1 with *customised holding the customised status, or 2 when the model's
    // bit customisation gave no value.
    uint32_t (*customizeStatus)(void* context, uint64_t handle, uint32_t* received,
                                uint32_t* customised) = nullptr;
    // Service callbacks of the instance's port (SVT_RegisterCallback / SVT_UnRegisterCallback with
    // the binding's port handle); nothing when there is no binding or no such entry point.
    void (*registerService)(void* context, uint64_t handle, uint32_t kind, ServiceCallback callback,
                            void* callbackContext) = nullptr;
    void (*unregisterService)(void* context, uint64_t handle, uint32_t kind) = nullptr;
    // Whether the instance has a service binding at all.
    bool (*hasBinding)(void* context, uint64_t handle) = nullptr;

    // Status side.
    void (*triggerDeviceCheck)(void* context, uint64_t handle) = nullptr;
    void (*nullSend)(void* context, uint64_t handle, uint32_t timeoutMs) = nullptr;
    // Number property of the instance's port. False when the instance is gone or the read failed.
    bool (*readNumberProperty)(void* context, uint64_t handle, const QvxChar* key, uint32_t* value) = nullptr;
    // Whether the handle names an open instance.
    bool (*instanceExists)(void* context, uint64_t handle) = nullptr;
    // Marks the instance's device check due (under its state lock) and returns the status manager
    // of that check's port instance (null when there is none).
    CStatusManager* (*markDeviceCheckDue)(void* context, uint64_t handle) = nullptr;

    // Keeps context alive for as long as the manager's state lives, which its threads share: a
    // thread abandoned at Close may still call the host after the last Close has let go of what
    // context points to. Null when context needs no keeping (tests' recorders on the stack).
    std::shared_ptr<void> keepAlive;
};

}  // namespace qvx
