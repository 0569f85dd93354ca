#include "interface/device_check_link.h"

namespace qvx {

CDeviceCheck* CreateDeviceCheck(CInstanceList* /*holder*/) {
    return nullptr;
}

void AttachDeviceCheck(CDeviceCheck* /*check*/, CInstanceList* /*holder*/) {}

void DestroyDeviceCheck(CDeviceCheck* /*check*/) {}

void InitializeDeviceCheck(CDeviceCheck* /*check*/, uint32_t /*clientKind*/) {}

void ExitDeviceCheck(CDeviceCheck* /*check*/) {}

int32_t RequestDeviceCheckOn(CDeviceCheck* check, uint32_t /*flags*/, bool /*wait*/, bool /*force*/) {
    return check != nullptr ? 1 : 0;
}

void MarkDeviceCheckDue(CDeviceCheck* /*check*/) {}

}  // namespace qvx
