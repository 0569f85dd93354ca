// The gate's DeviceCheckLink bound to CDeviceCheck.
#include <new>

#include "device/device_check.h"
#include "interface/device_check_link.h"

namespace qvx {
namespace {

CDeviceCheck* Create(CInstanceList* holder) {
    CDeviceCheck* check = new (std::nothrow) CDeviceCheck;
    if (check != nullptr && !check->IsUsable()) {
        delete check;
        return nullptr;
    }
    if (check != nullptr)
        check->Attach(holder);
    return check;
}

void Attach(CDeviceCheck* check, CInstanceList* holder) {
    check->Attach(holder);
}

void Destroy(CDeviceCheck* check) {
    delete check;
}

void Initialize(CDeviceCheck* check, uint32_t clientKind) {
    check->SetClientKind(clientKind);
    check->Initialize();
}

void Exit(CDeviceCheck* check) {
    check->Exit();
}

int32_t Request(CDeviceCheck* check, uint32_t flags, bool wait, bool force) {
    return check->RequestDeviceCheck(flags, wait, force);
}

void MarkDue(CDeviceCheck* check) {
    check->MarkDue();
}

}  // namespace

const DeviceCheckLink& DeviceCheckBinding() {
    static const DeviceCheckLink binding = {&Create, &Attach,  &Destroy, &Initialize,
                                            &Exit,   &Request, &MarkDue};
    return binding;
}

}  // namespace qvx
