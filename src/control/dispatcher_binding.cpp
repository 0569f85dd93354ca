/*
 * Gathers plain function pointers to the dispatcher's operations in one table, so that a caller
 * can create and drive a dispatcher through the table alone. The dispatcher is the first argument
 * of the forwarding functions, which pass the rest on to the method behind them. The table is
 * built on first use and handed out by const reference.
 */
#include "control/dispatcher_binding.h"

#include <new>

#include "control/dispatcher_host.h"
#include "control/input_output_control.h"
#include "device/device_check.h"

namespace qvx {
namespace {

// The one place that makes the process's dispatcher shared: here its type is complete, so the
// shared pointer hooks up its weak_from_this. The shared count is allocated apart and may fail on
// its own: the dispatcher is then deleted and the failure goes on to the export's barrier.
std::shared_ptr<CInputOutputControl> Create() {
    // Lack of memory for the object itself ends in a null result rather than an exception, so a
    // caller has both outcomes to handle.
    CInputOutputControl* made = new (std::nothrow) CInputOutputControl;
    if (made == nullptr)
        return nullptr;
    return std::shared_ptr<CInputOutputControl>(made);
}

uint32_t SendReceive(CInputOutputControl* dispatcher, uint64_t handle, const void* sendBuffer,
                     uint64_t sendLength, uint64_t* written, uint32_t eventKind, uint32_t timeout,
                     void* receiveBuffer, uint64_t receiveSize, uint64_t* received) {
    return dispatcher->SendReceive(handle, sendBuffer, sendLength, written, eventKind, timeout, receiveBuffer,
                                   receiveSize, received);
}

uint32_t Ioctl(CInputOutputControl* dispatcher, uint64_t handle, uint32_t code, const void* input,
               uint64_t inputSize, void* output, uint64_t outputSize, uint64_t* returned) {
    return dispatcher->Ioctl(handle, code, input, inputSize, output, outputSize, returned);
}

uint32_t Register(CInputOutputControl* dispatcher, uint64_t handle, uint32_t kind, QvxCallback function,
                  uint64_t context) {
    return dispatcher->RegisterCallback(handle, kind, function, context);
}

uint32_t UnRegister(CInputOutputControl* dispatcher, uint64_t handle, uint32_t kind, QvxCallback function,
                    uint64_t context) {
    return dispatcher->UnRegisterCallback(handle, kind, function, context);
}

void RemoveAll(CInputOutputControl* dispatcher, uint64_t handle) {
    dispatcher->RemoveAllCallbacks(handle);
}

void Dispatch(CInputOutputControl* dispatcher, uint32_t kind, const void* data, uint32_t size,
              uint64_t handle) {
    // No completion event is passed because none is needed: DispatchEvent returns only after the
    // callbacks have returned or, once the handle's callbacks are stopped, have been abandoned.
    dispatcher->DispatchEvent(kind, data, size, handle, nullptr);
}

void Watch(CInputOutputControl* dispatcher, uint64_t handle) {
    dispatcher->GetStatusWatcher().Start(handle, dispatcher);
}

void StopWatching(CInputOutputControl* dispatcher, uint64_t handle) {
    dispatcher->GetStatusWatcher().Exit(handle);
}

DispatcherLink MakeBinding() {
    DispatcherLink link;
    link.create = &Create;
    link.sendReceive = &SendReceive;
    link.ioctl = &Ioctl;
    link.registerCallback = &Register;
    link.unRegisterCallback = &UnRegister;
    link.removeAllCallbacks = &RemoveAll;
    link.dispatchEvent = &Dispatch;
    link.watchConfiguration = &Watch;
    link.stopWatchingConfiguration = &StopWatching;
    // The factory itself is stored, not a host: a host is tied to one dispatcher and is made when
    // that dispatcher is known.
    link.managerHost = &MakeDispatcherHost;
    // DeviceCheckBinding is called here and the address of its result is kept, so that object must
    // live as long as this table.
    link.deviceCheck = &DeviceCheckBinding();
    return link;
}

}  // namespace

const DispatcherLink& DispatcherBinding() {
    // A function-local static is initialised once even when several threads come here first, and
    // later calls only read it.
    static const DispatcherLink binding = MakeBinding();
    return binding;
}

}  // namespace qvx
