// The lock gate's link to its device check (src/device/device_check.h): the gate and the
// dispatcher's host reach the check only through these functions. Every function accepts a null
// check (none installed, or allocation failed) and then does what a port without a device check
// does.
#pragma once

#include <cstdint>

namespace qvx {

class CDeviceCheck;
class CInstanceList;

// Whether this process has a device check at all (its link is installed).
bool DeviceCheckInstalled();
// Created and attached to the holder; null when there is none or it could not be made.
CDeviceCheck* CreateDeviceCheck(CInstanceList* holder);
void AttachDeviceCheck(CDeviceCheck* check, CInstanceList* holder);
void DestroyDeviceCheck(CDeviceCheck* check);
// False when the check could not be made ready (out of memory); true also without a check.
bool InitializeDeviceCheck(CDeviceCheck* check, uint32_t clientKind);
// Stops the check and waits for its thread; callable more than once. After it the check does
// nothing more until it is destroyed.
void ExitDeviceCheck(CDeviceCheck* check);
int32_t RequestDeviceCheckOn(CDeviceCheck* check, uint32_t flags, bool wait, bool force);
// A check is due when the port comes back.
void MarkDeviceCheckDue(CDeviceCheck* check);

// The check is built on top of this subsystem (it finds its instance and drives the gate), so it is
// reached through this table, handed over with the dispatcher's link. Without one there is no
// device check: CreateDeviceCheck gives none.
struct DeviceCheckLink {
    CDeviceCheck* (*create)(CInstanceList* holder) = nullptr;
    void (*attach)(CDeviceCheck* check, CInstanceList* holder) = nullptr;
    void (*destroy)(CDeviceCheck* check) = nullptr;
    bool (*initialize)(CDeviceCheck* check, uint32_t clientKind) = nullptr;
    void (*exit)(CDeviceCheck* check) = nullptr;
    int32_t (*request)(CDeviceCheck* check, uint32_t flags, bool wait, bool force) = nullptr;
    void (*markDue)(CDeviceCheck* check) = nullptr;
};

}  // namespace qvx
