// The gate's DeviceCheckLink bound to CDeviceCheck.
#include <new>

#include "device/device_check.h"
#include "interface/device_check_link.h"

namespace qvx {
namespace {

CDeviceCheck* Create(CInstanceList* holder) {
    CDeviceCheck* made = new (std::nothrow) CDeviceCheck;
    if (made == nullptr)
        return nullptr;
    std::shared_ptr<CDeviceCheck> check;
    try {
        check.reset(made);  // destroys made when its count cannot be made
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!check->IsUsable())
        return nullptr;
    check->Attach(holder);
    CDeviceCheck::Adopt(check);
    return made;
}

void Attach(CDeviceCheck* check, CInstanceList* holder) {
    check->Attach(holder);
}

void Destroy(CDeviceCheck* check) {
    CDeviceCheck::Release(check);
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
