// The dispatcher as the exports and port instances reach it (their DispatcherLink). The library
// installs it before process attach; tests that link the subsystems directly do the same.
#pragma once

#include "interface/dispatcher_link.h"

namespace qvx {

const DispatcherLink& DispatcherBinding();

}  // namespace qvx
