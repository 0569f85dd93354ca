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

// The gate calls in from the exports: a std::bad_alloc of the check's containers stops here and
// becomes the result that the gate acts on, so that it never passes the gate's own clean-up.
bool Initialize(CDeviceCheck* check, uint32_t clientKind) {
    try {
        check->SetClientKind(clientKind);
        return check->Initialize();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void Exit(CDeviceCheck* check) {
    try {
        check->Exit();
    } catch (const std::bad_alloc&) {
        // Exit joins its threads without allocating; only the callbacks' unregistering can fail,
        // and the dispatcher removes every callback of the handle at Close all the same.
    }
}

int32_t Request(CDeviceCheck* check, uint32_t flags, bool wait, bool force) {
    try {
        return check->RequestDeviceCheck(flags, wait, force);
    } catch (const std::bad_alloc&) {
        return 0;
    }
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
