#include "port_capabilities.h"

namespace portsetup {

namespace {

PortCapability Number(uint32_t minimum, uint32_t maximum) {
    PortCapability capability;
    capability.isNumber = true;
    capability.minimum = minimum;
    capability.maximum = maximum;
    return capability;
}

PortCapability WithDefault(PortCapability capability, uint32_t value) {
    capability.hasDefault = true;
    capability.defaultValue = value;
    return capability;
}

PortCapability Choices(std::vector<uint32_t> choices, uint32_t defaultValue) {
    PortCapability capability = WithDefault(Number(choices.front(), choices.back()), defaultValue);
    capability.choices = std::move(choices);
    return capability;
}

}  // namespace

PortCapability CapabilityOf(uint32_t number) {
    switch (number) {
        case 0:  // connection type: COM, LPT, USB, NET, BT, DHCP
            return Choices({1, 2, 3, 4, 5, 6}, 1);
        case 1:  // name of the physical port
        case 4:  // model name
            return PortCapability{};
        case 5:  // baud rate
            return Choices({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}, 9600);
        case 7:  // data bits
            return Choices({7, 8}, 8);
        case 8:  // parity: none, odd, even, mark, space
            return Choices({0, 1, 2, 3, 4}, 0);
        case 9:  // stop bits, in the store's encoding
            return Choices({1, 2, 3}, 1);
        case 10:  // flow control, in the store's encoding
        case 11:
            return Choices({0, 1, 2}, 0);
        case 14:  // counts of failed pings before a network port counts as off
        case 16:
            return WithDefault(Number(1, 100), number == 14 ? 1 : 3);
        case 18:  // ping time-out, ms
        case 20:  // ping interval, ms
            return WithDefault(Number(1, 600000), 1000);
        case 19:  // pings per round
            return WithDefault(Number(1, 100), 3);
        default:
            return Number(0, 0xFFFFFFFFu);
    }
}

}  // namespace portsetup
