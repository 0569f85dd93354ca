#include "interface/port_control.h"

#include <new>

#include "control/input_output_control.h"
#include "diag/trace.h"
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
    delete responseManager_;
    delete statusManager_;
    delete gate_;
    delete holder_;
}

uint32_t CPortControl::Start(const QvxChar* portName, uint32_t clientKind) {
    initializePending_ = 1;
    WideCopy(portName_, kMaxPath, portName);
    if (holder_ == nullptr)
        return QVX_E_NOT_AVAILABLE;

    responseManager_ = new (std::nothrow) CResponseManager;
    statusManager_ = new (std::nothrow) CStatusManager;
    holder_->SetResponseManager(responseManager_);
    holder_->SetStatusManager(statusManager_);
    CPortInfo* info = holder_->GetPortInfo();
    gate_ = new (std::nothrow) CGate;
    if (responseManager_ == nullptr || statusManager_ == nullptr || gate_ == nullptr) {
        delete responseManager_;
        delete statusManager_;
        delete gate_;
        responseManager_ = nullptr;
        statusManager_ = nullptr;
        gate_ = nullptr;
        delete holder_;
        holder_ = nullptr;
        return QVX_E_INSUFFICIENT_BUFFER;
    }
    gate_->Attach(holder_);
    sendEngine_.SetOwner(holder_->GetBinding(), holder_);
    if (info != nullptr)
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
    if (CDeviceIdentify* identify = holder_->GetIdentify()) {
        identify->SetDeviceName(deviceName);
        identify->SetFamilyType(familyType);
    }
    if (deviceName[0] == 0) {
        gate_->SetRemoteAddress(remoteAddress);
        gate_->SetState(CGate::kStateAwaitingConfiguration);
        if (CInputOutputControl* dispatcher = holder_->GetDispatcher())
            dispatcher->GetStatusWatcher().Start(handle_, dispatcher);
        return 0;
    }
    gate_->SetFollowMonitoring(features & 1u);
    const uint32_t result = gate_->Open(remoteAddress, deviceName, familyType, clientKind);
    if (result == 0)
        sendEngine_.Start(handle_);
    return result;
}

// Gives the service port up directly, cancelling transfers that still block in the service first.
void CPortControl::CloseServicePort() {
    CSVTIF* binding = holder_ != nullptr ? holder_->GetBinding() : nullptr;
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

uint32_t CPortControl::Stop() {
    if (gate_ == nullptr)
        return QVX_E_NOT_AVAILABLE;
    if (gate_->GetState() == CGate::kStateOpen) {
        sendEngine_.MarkAllJobsCancelled();
        CloseServicePort();
    }
    WriteTrace(kTraceCategoryLibrary, u"--,%X,,Close_UnRegisterCallbackALL", uint32_t(handle_));
    if (holder_ != nullptr && holder_->GetDispatcher() != nullptr)
        holder_->GetDispatcher()->RemoveAllCallbacks(handle_);
    sendEngine_.Stop(handle_);
    const uint32_t result = gate_->Close();
    if (responseManager_ != nullptr)
        responseManager_->CleanupHandle(1);
    delete gate_;
    gate_ = nullptr;
    if (holder_ != nullptr) {
        holder_->SetResponseManager(nullptr);
        holder_->SetStatusManager(nullptr);
    }
    delete responseManager_;
    responseManager_ = nullptr;
    delete statusManager_;
    statusManager_ = nullptr;
    delete holder_;
    holder_ = nullptr;
    return result;
}

}  // namespace qvx
