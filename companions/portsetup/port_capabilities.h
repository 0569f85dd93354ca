// What the configuration values of a port may hold: the range, the default and, for values with a
// fixed set of choices, the choices. The numbers are those that the store itself keeps
// (serial settings as the port driver stores them, not as the library presents them).
#pragma once

#include <cstdint>
#include <vector>

namespace portsetup {

struct PortCapability {
    bool isNumber = false;  // text values (port name, model name) have no range
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    bool hasDefault = false;
    uint32_t defaultValue = 0;
    std::vector<uint32_t> choices;  // empty: any value in the range
};

// The capability of configuration value number (0 to 20).
PortCapability CapabilityOf(uint32_t number);

}  // namespace portsetup
