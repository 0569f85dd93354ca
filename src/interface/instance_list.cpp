/*
 * Creates the service binding, port information and device identification of one handle on demand
 * and deletes them with the holder; one lock serves all three, so simultaneous first callers get
 * the same object.
 */
#include "interface/instance_list.h"

#include <new>

#include "model/device_identify.h"
#include "port/port_info.h"
#include "service/svtif.h"

namespace qvx {

CInstanceList::CInstanceList() = default;

CInstanceList::~CInstanceList() {
    delete binding_;
    delete portInfo_;
    delete identify_;
}

CSVTIF* CInstanceList::GetBinding() {
    ScopedLock hold(createLock_);
    // After a failed allocation the pointer stays null, so the next call tries again.
    if (binding_ == nullptr)
        binding_ = new (std::nothrow) CSVTIF();
    return binding_;
}

CPortInfo* CInstanceList::GetPortInfo() {
    ScopedLock hold(createLock_);
    if (portInfo_ == nullptr)
        portInfo_ = new (std::nothrow) CPortInfo(this);
    return portInfo_;
}

CDeviceIdentify* CInstanceList::GetIdentify() {
    ScopedLock hold(createLock_);
    if (identify_ == nullptr)
        identify_ = new (std::nothrow) CDeviceIdentify(this);
    return identify_;
}

}  // namespace qvx
