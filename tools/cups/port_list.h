// The registered ports of the port store, as the library lists them (configuration codes
// 0x40070002 and 0x40070005 and the string property read), never the store itself: what the
// backend's discovery reports and what a job's device URI is checked against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RegisteredPort {
    std::string family;   // "QK", "VJ" or "WY"
    std::string device;   // the port's name in the store
    std::string type;     // "NET", "USB", "COM", ...
    std::string address;  // "/PortName": host:port, device file, serial line
    std::string model;    // the model the device check identified, else the registered one; may be empty
};

enum class PortLookUp { kFound, kNoSuchPort, kFailed };

// Reads the port's registration through the library's property reads. kNoSuchPort when the store
// has no such port; kFailed when the library cannot be asked (the reason in problem).
PortLookUp LookUpPort(const std::string& family, const std::string& device, RegisteredPort* port,
                      std::string* problem);

// Lists the registered ports of every family. False when the library cannot list them (the
// library inert, the port store unreadable): the reason, with the library's result, in problem.
bool ListRegisteredPorts(std::vector<RegisteredPort>* ports, std::string* problem);
