// The lock gate's link to its device check. The device check engine is not part of the library
// yet: until it is, CreateDeviceCheck gives none, and the gate does what it does for a port
// without a device check (no check is requested, readiness stays what AfterOpen posted). Only this
// pair of files changes when the engine arrives.
#pragma once

#include <cstdint>

namespace qvx {

class CDeviceCheck;
class CInstanceList;

// Created and attached to the holder; null when there is none.
CDeviceCheck* CreateDeviceCheck(CInstanceList* holder);
void AttachDeviceCheck(CDeviceCheck* check, CInstanceList* holder);
void DestroyDeviceCheck(CDeviceCheck* check);
void InitializeDeviceCheck(CDeviceCheck* check, uint32_t clientKind);
void ExitDeviceCheck(CDeviceCheck* check);
int32_t RequestDeviceCheckOn(CDeviceCheck* check, uint32_t flags, bool wait, bool force);
// A check is due when the port comes back.
void MarkDeviceCheckDue(CDeviceCheck* check);

}  // namespace qvx
