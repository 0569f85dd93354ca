// Registers ports in the test's own port store through the port setup library, the way a
// configuration tool would.
#pragma once

#include <string>
#include <vector>

#include "port/port_info.h"
#include "service/port_setup_library.h"

namespace qvxtest {

inline std::u16string ToWide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A new port of the connection type (4 "NET", 5 "BT", ...) whose physical port is portName;
// returns its device name (KVRPRT001, ...), empty on failure.
inline std::u16string AddPort(uint32_t connectionType, const std::u16string& portName,
                              uint32_t deviceType = 1) {
    if (qvx::gPortSetupApi.SVT_AddPort == nullptr && !qvx::LoadPortSetupLibrary())
        return u"";
    uint32_t count = 0;
    qvx::gPortSetupApi.SVT_AddPort(nullptr, &count, nullptr);
    std::vector<char16_t> buffer(count + 1, 0);
    if (qvx::gPortSetupApi.SVT_AddPort(nullptr, &count, buffer.data()) != 0)
        return u"";
    std::u16string device(buffer.data());
    const std::u16string name = u"pipe://QK/" + device;
    qvx::CPortInfo info(nullptr);
    info.SetNumberProperty(name.c_str(), u"/PortType", connectionType);
    info.SetStringProperty(name.c_str(), u"/PortName", portName.c_str());
    info.SetNumberProperty(name.c_str(), u"Port.DeviceType", deviceType);
    return device;
}

inline uint32_t SetPortNumber(const std::u16string& device, const char16_t* key, uint32_t value) {
    qvx::CPortInfo info(nullptr);
    return info.SetNumberProperty((u"pipe://QK/" + device).c_str(), key, value);
}

inline std::u16string LocalName(const std::u16string& device) {
    return u"pipe://QK/" + device;
}

}  // namespace qvxtest
