// `quorvex ports`: the registered ports of every device family, as the library lists them through
// its port configuration codes (never by reading the port store itself).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ListedPort {
    std::string name;                   // the port setup name, for example KVRPRT001
    std::vector<std::string> families;  // "QK", "VJ", "WY": the families it is registered for
    std::string type;                   // connection type: COM, LPT, USB, NET, BT, DHCP
    std::string address;                // the physical port ("/PortName"), empty for USB
    std::string registeredModel;        // the model named when the port was registered
    std::string identifiedModel;        // the model the device check identified on the device
    int64_t deviceId = 0;               // the registered model identifier
};

// Lists the ports through an instance opened on the family part "pipe://QK/" alone, which needs
// no device. Returns QVX_OK or the library's result of the call that failed, with what it was
// doing in failedStep.
uint32_t ListRegisteredPorts(std::vector<ListedPort>& ports, std::string& failedStep);

// The command: a table (or, with json, one object per port) on standard output; exit code 0,
// or 1 with the cause on standard error.
int PortsCommand(bool json);
