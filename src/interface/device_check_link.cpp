/*
 * Forwards device check calls through the function table in the dispatcher's link, and gives a
 * neutral result when the check or the table is missing. The table is looked up on every call, so
 * nothing is cached here. Only create is tested for null; an installed table must fill every other
 * entry.
 */
#include "interface/device_check_link.h"

#include "interface/dispatcher_link.h"

namespace qvx {
namespace {

const DeviceCheckLink* Link() {
    return GetDispatcherLink().deviceCheck;
}

}  // namespace

bool DeviceCheckInstalled() {
    const DeviceCheckLink* link = Link();
    return link != nullptr && link->create != nullptr;
}

CDeviceCheck* CreateDeviceCheck(CInstanceList* holder) {
    const DeviceCheckLink* link = Link();
    return link != nullptr && link->create != nullptr ? link->create(holder) : nullptr;
}

void AttachDeviceCheck(CDeviceCheck* check, CInstanceList* holder) {
    if (check != nullptr && Link() != nullptr)
        Link()->attach(check, holder);
}

void DestroyDeviceCheck(CDeviceCheck* check) {
    if (check != nullptr && Link() != nullptr)
        Link()->destroy(check);
}

bool InitializeDeviceCheck(CDeviceCheck* check, uint32_t clientKind) {
    if (check != nullptr && Link() != nullptr)
        return Link()->initialize(check, clientKind);
    // Having no check counts as ready, so a port without one can still start.
    return true;
}

void ExitDeviceCheck(CDeviceCheck* check) {
    if (check != nullptr && Link() != nullptr)
        Link()->exit(check);
}

int32_t RequestDeviceCheckOn(CDeviceCheck* check, uint32_t flags, bool wait, bool force) {
    // Without a check the answer is 0 at once, even when wait is set.
    return check != nullptr && Link() != nullptr ? Link()->request(check, flags, wait, force) : 0;
}

void MarkDeviceCheckDue(CDeviceCheck* check) {
    if (check != nullptr && Link() != nullptr)
        Link()->markDue(check);
}

}  // namespace qvx
