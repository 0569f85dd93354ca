/*
 * Builds the table of operations through which the managers reach the dispatcher and the
 * instances. An operation gets the dispatcher back from the opaque context pointer, or ignores the
 * context and looks the handle up in the instance registry. The lookup is repeated on each call,
 * so a handle whose instance is gone ends in no action or in a null, false or zero result.
 */
#include "control/dispatcher_host.h"

#include "control/input_output_control.h"
#include "device/send_event.h"
#include "interface/device_check_link.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "interface/port_control.h"
#include "model/device_identify.h"
#include "port/port_info.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {

namespace {

CInputOutputControl* Dispatcher(void* context) {
    return static_cast<CInputOutputControl*>(context);
}

void Dispatch(void* context, uint32_t kind, const void* data, uint32_t size, uint64_t handle, Handle* done) {
    Dispatcher(context)->DispatchEvent(kind, data, size, handle, done);
}

void SendAck(void* context, uint64_t handle, uint8_t byte) {
    Dispatcher(context)->SendAckByte(handle, byte);
}

// Returns 0 when the handle has no identify object, 1 when ApplyReverseBits reports 1, and 2
// otherwise.
uint32_t CustomizeStatus(void* context, uint64_t handle, uint32_t* received, uint32_t* customised) {
    CDeviceIdentify* identify = Dispatcher(context)->GetDeviceIdentify(handle);
    if (identify == nullptr)
        return 0;
    // Changes the caller's value in place, before the bits are customised: 0x12345678 becomes
    // 0x00345678 in both the received and the customised status.
    if (identify->GetClearAsbByte4() != 0)
        *received &= 0x00FFFFFF;
    return identify->ApplyReverseBits(*received, customised) == 1 ? 1 : 2;
}

void RegisterService(void* context, uint64_t handle, uint32_t kind, ServiceCallback callback,
                     void* callbackContext) {
    CSVTIF* binding = Dispatcher(context)->GetServiceBinding(handle);
    // The service library's functions are looked at before each use, as an entry may be null; the
    // request is then dropped without a report, just as for a handle with no binding.
    if (binding != nullptr && gServiceApi.SVT_RegisterCallback != nullptr)
        gServiceApi.SVT_RegisterCallback(kind, binding->GetPortHandle(), callback, callbackContext);
}

void UnregisterService(void* context, uint64_t handle, uint32_t kind) {
    CSVTIF* binding = Dispatcher(context)->GetServiceBinding(handle);
    if (binding != nullptr && gServiceApi.SVT_UnRegisterCallback != nullptr)
        gServiceApi.SVT_UnRegisterCallback(kind, binding->GetPortHandle());
}

bool HasBinding(void* context, uint64_t handle) {
    return Dispatcher(context)->GetServiceBinding(handle) != nullptr;
}

void TriggerCheck(void* context, uint64_t handle) {
    Dispatcher(context)->TriggerDeviceCheck(handle);
}

bool ReadNumber(void*, uint64_t handle, const QvxChar* key, uint32_t* value) {
    // The shared pointer holds the instance while its holder and port info are used. A missing
    // link in the chain gives false and leaves value untouched.
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    CInstanceList* holder = instance ? instance->GetHolder() : nullptr;
    CPortInfo* info = holder != nullptr ? holder->GetPortInfo() : nullptr;
    return info != nullptr && info->GetNumberProperty(nullptr, key, value) == 0;
}

bool InstanceExists(void*, uint64_t handle) {
    return FindInstance(handle) != nullptr;
}

CStatusManager* MarkCheckDue(void*, uint64_t handle) {
    std::shared_ptr<CPortControl> instance = FindInstance(handle);
    CGate* gate = instance ? instance->GetGate() : nullptr;
    CDeviceCheck* check = gate != nullptr ? gate->GetDeviceCheck() : nullptr;
    // Without an instance, gate or device check nothing is marked and null is returned. Otherwise
    // the mark is set before the caller gets the status manager.
    if (check == nullptr)
        return nullptr;
    MarkDeviceCheckDue(check);
    return instance->GetStatusManager();
}

// The service asks for zero bytes to complete a command on the device: the instance's send
// engine knows how many it owes.
void NullSendOf(void*, uint64_t handle, uint32_t timeoutMs) {
    if (std::shared_ptr<CPortControl> instance = FindInstance(handle))
        instance->GetSendEngine().NullSend(timeoutMs);
}

}  // namespace

ManagerHost MakeDispatcherHost(CInputOutputControl* dispatcher) {
    ManagerHost host;
    if (dispatcher == nullptr)
        return host;
    host.context = dispatcher;
    // The context is a raw pointer, so this reference is what keeps the dispatcher alive for as
    // long as a copy of the host exists. For a dispatcher that no shared pointer owns, lock()
    // gives null instead of throwing, and its lifetime is then up to the caller.
    host.keepAlive = dispatcher->weak_from_this().lock();
    host.dispatchEvent = &Dispatch;
    host.sendAckByte = &SendAck;
    host.customizeStatus = &CustomizeStatus;
    host.registerService = &RegisterService;
    host.unregisterService = &UnregisterService;
    host.hasBinding = &HasBinding;
    host.triggerDeviceCheck = &TriggerCheck;
    host.nullSend = &NullSendOf;
    host.readNumberProperty = &ReadNumber;
    host.instanceExists = &InstanceExists;
    host.markDeviceCheckDue = &MarkCheckDue;
    return host;
}

}  // namespace qvx
