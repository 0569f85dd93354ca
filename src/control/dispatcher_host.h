// The managers' host in the library: the dispatcher, the instance registry and the instance's own
// components. Kept apart from the managers so that they can be run without the whole library.
#pragma once

#include "response/manager_host.h"

namespace qvx {

class CInputOutputControl;

// Every operation goes through the dispatcher and the instance registry; an empty host (no
// operations) for a null dispatcher.
ManagerHost MakeDispatcherHost(CInputOutputControl* dispatcher);

}  // namespace qvx
