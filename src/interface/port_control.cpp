#include "interface/port_control.h"

#include <new>

#include "diag/trace.h"
#include "interface/dispatcher_link.h"
#include "interface/gate.h"
#include "interface/instance_list.h"
#include "interface/instance_registry.h"
#include "model/device_identify.h"
#include "platform/clock.h"
#include "platform/wide.h"
#include "port/port_info.h"
#include "port/port_name.h"
#include "response/response_manager.h"
#include "response/status_manager.h"
#include "service/service_library.h"
#include "service/svtif.h"

namespace qvx {
namespace {

constexpr uint32_t kCloseRetryMs = 200;
// The service may keep refusing to close; give up after about a minute so Close cannot hang.
constexpr int kMaxCloseAttempts = 300;

}  // namespace

CPortControl::CPortControl() = default;

CPortControl::~CPortControl() {
    // Jobs still running send through the holder's binding.
    sendEngine_.Stop(handle_);
    sendEngine_.SetOwner(nullptr, nullptr);
    ReleaseComponents();
    DestroyRetired();
}

// Takes the components out of sight: from now on nobody new finds them.
void CPortControl::ReleaseComponents() {
    // A start that failed after the gate had opened leaves its device check running. The check uses
    // the managers and the holder, and holds this instance for a moment at a time: should it hold
    // the last reference, the instance would be destroyed on the check's own thread. It ends here,
    // on the caller's thread, before anything goes.
    if (CGate* gate = gate_.load())
        gate->StopDeviceCheck();
    if (CResponseManager* response = responseManager_.exchange(nullptr))
        retiredResponse_ = response;
    if (CStatusManager* status = statusManager_.exchange(nullptr))
        retiredStatus_ = status;
    if (CGate* gate = gate_.exchange(nullptr))
        retiredGate_ = gate;
    if (CInstanceList* holder = holder_.exchange(nullptr)) {
        retiredHolder_ = holder;
        holder->SetResponseManager(nullptr);
        holder->SetStatusManager(nullptr);
    }
}

void CPortControl::DestroyRetired() {
    delete retiredResponse_;
    delete retiredStatus_;
    delete retiredGate_;
    delete retiredHolder_;
    retiredResponse_ = nullptr;
    retiredStatus_ = nullptr;
    retiredGate_ = nullptr;
    retiredHolder_ = nullptr;
}

namespace {

// A component, or null when there is no memory for it: the managers make their shared state in
// their constructors, where a bad_alloc would otherwise leave the components made before it.
template <typename T>
T* NewOrNull() {
    try {
        return new (std::nothrow) T;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

uint32_t CPortControl::Start(const QvxChar* portName, uint32_t clientKind) {
    initializePending_ = 1;
    WideCopy(portName_, kMaxPath, portName);
    if (holder_ == nullptr)
        return QVX_E_NOT_AVAILABLE;

    CInstanceList* holder = holder_;
    CResponseManager* response = NewOrNull<CResponseManager>();
    CStatusManager* status = NewOrNull<CStatusManager>();
    holder->SetResponseManager(response);
    holder->SetStatusManager(status);
    responseManager_ = response;
    statusManager_ = status;
    CPortInfo* info = holder->GetPortInfo();
    CGate* gate = NewOrNull<CGate>();
    gate_ = gate;
    // The holder's components are made on first use, and a later use makes one that failed
    // now: the binding that the send engine keeps, the port information that learns the port
    // name and the identification that learns the device name would each be made again without
    // what they are given here, and the instance would open half blind. They are required.
    CSVTIF* binding = holder->GetBinding();
    CDeviceIdentify* identify = holder->GetIdentify();
    if (response == nullptr || status == nullptr || gate == nullptr || info == nullptr ||
        binding == nullptr || identify == nullptr) {
        // Nothing has seen them yet: they go at once.
        ReleaseComponents();
        DestroyRetired();
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    gate->Attach(holder);
    sendEngine_.SetOwner(binding, holder);
    info->SetPortName(portName_);

    QvxChar remoteAddress[kMaxPath] = {};
    QvxChar deviceName[kMaxPath] = {};
    uint32_t familyType = 0;
    ParsePortName(portName_, remoteAddress, deviceName, &familyType);
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,Open,%s,->%s,%s,%d", uint32_t(handle_), portName_,
               remoteAddress, deviceName, familyType);
    familyType_ = familyType;
    clientKind_ = clientKind;
    const uint32_t features = GetPortFeature(portName_);
    identify->SetDeviceName(deviceName);
    identify->SetFamilyType(familyType);
    if (deviceName[0] == 0) {
        gate->SetRemoteAddress(remoteAddress);
        gate->SetState(CGate::kStateAwaitingConfiguration);
        if (CInputOutputControl* dispatcher = holder->GetDispatcher())
            GetDispatcherLink().watchConfiguration(dispatcher, handle_);
        return 0;
    }
    gate->SetFollowMonitoring(features & 1u);
    // The gate's open starts the device check, whose writes go through the engine at once.
    sendEngine_.SetHandle(handle_);
    const uint32_t result = gate->Open(remoteAddress, deviceName, familyType, clientKind);
    if (result != 0)
        return result;
    // The engine's start makes its registrations and notice queue with the standard containers;
    // a bad_alloc there must not leave an open port with running managers behind the failed Open.
    bool engineStarted = false;
    try {
        sendEngine_.Start(handle_);
        engineStarted = true;
    } catch (const std::bad_alloc&) {
    }
    if (!engineStarted) {
        Stop();
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    return 0;
}

// Gives the service port up directly, cancelling transfers that still block in the service first.
void CPortControl::CloseServicePort() {
    CInstanceList* holder = holder_;
    CSVTIF* binding = holder != nullptr ? holder->GetBinding() : nullptr;
    if (binding == nullptr)
        return;
    for (int kind = 0; kind <= 2; ++kind) {
        if (gServiceApi.SVT_UnRegisterCallback != nullptr)
            gServiceApi.SVT_UnRegisterCallback(uint32_t(kind), binding->GetPortHandle());
    }
    for (int attempt = 0; attempt < kMaxCloseAttempts; ++attempt) {
        binding->CancelAllSends();
        if (binding->GetPortHandle() == 0)
            return;
        const uint32_t result = binding->ClosePort();
        if (result == 0 || result == QVX_E_NOT_AVAILABLE || result == kSvtHandleGone)
            return;
        Sleep(kCloseRetryMs);
    }
}

// A Start that threw may have stopped anywhere: the service port open, the managers registered
// with the service and running their threads, the device check started. The registrations go
// first, so that the service's threads no longer call into the managers (the service waits for a
// delivery that is under way), then the managers and everything a Close stops, and at last the
// port, which a gate that never reached its open state does not close itself.
void CPortControl::UndoStart() {
    CInstanceList* holder = holder_;
    CSVTIF* binding = holder != nullptr ? holder->GetBinding() : nullptr;
    if (binding != nullptr && binding->GetPortHandle() != 0 &&
        gServiceApi.SVT_UnRegisterCallback != nullptr) {
        for (uint32_t kind = 0; kind <= 2; ++kind)
            gServiceApi.SVT_UnRegisterCallback(kind, binding->GetPortHandle());
    }
    if (CResponseManager* response = responseManager_)
        response->Exit();
    if (CStatusManager* status = statusManager_)
        status->Exit();
    Stop();
    if (binding != nullptr && binding->GetPortHandle() != 0) {
        binding->CancelAllSends();
        binding->ClosePort();
    }
}

uint32_t CPortControl::Stop() {
    CGate* gate = gate_;
    if (gate == nullptr || stopRequested_.exchange(true))
        return QVX_E_NOT_AVAILABLE;
    // Before the service port closes and the send engine stops: a check that still ran would see
    // its writes refused and report the device as gone.
    gate->StopDeviceCheck();
    if (gate->GetState() == CGate::kStateOpen) {
        sendEngine_.MarkAllJobsCancelled();
        CloseServicePort();
    }
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,Close_UnRegisterCallbackALL", uint32_t(handle_));
    CInstanceList* holder = holder_;
    if (holder != nullptr && holder->GetDispatcher() != nullptr)
        GetDispatcherLink().removeAllCallbacks(holder->GetDispatcher(), handle_);
    sendEngine_.Stop(handle_);
    const uint32_t result = gate->Close();
    if (CResponseManager* response = responseManager_)
        response->CleanupHandle(1);
    ReleaseComponents();
    return result;
}

}  // namespace qvx
