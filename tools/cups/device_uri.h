// The device URI of a Quorvex queue and the library port it names:
//
//   quorvex://QK/KVRPRT001      -> pipe://QK/KVRPRT001   (family part QK, VJ or WY, then the port)
//   quorvex://KVRPRT001         -> pipe://QK/KVRPRT001   (a receipt printer when no family is given)
//
// A query (?...) or fragment (#...) is ignored, %XX escapes are decoded. Pure.
#pragma once

#include <string>

struct DeviceUri {
    std::string family;  // "QK", "VJ" or "WY"
    std::string device;  // the port's name in the port store, e.g. "KVRPRT001"
    std::string PortName() const { return "pipe://" + family + "/" + device; }
    std::string Uri() const { return "quorvex://" + family + "/" + device; }
};

// False with the reason in problem when uri is not a Quorvex device URI.
bool ParseDeviceUri(const std::string& uri, DeviceUri* out, std::string* problem);
