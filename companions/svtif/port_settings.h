// The settings of one port as the port store keeps them, turned into what a transport needs.
#pragma once

#include <cstdint>
#include <string>

#include "port_store.h"

namespace svt {

// Connection type numbers of the port store (configuration value 0).
enum ConnectionType : uint32_t {
    kTypeCom = 1,
    kTypeLpt = 2,
    kTypeUsb = 3,
    kTypeNet = 4,
    kTypeBluetooth = 5,
    kTypeDhcp = 6,
};

class CPortSettings {
  public:
    virtual ~CPortSettings() = default;

    // Reads the port's settings. 0, the store's failure for the connection type, or
    // kResultNotAvailable for a type without a transport here (Bluetooth) or an unusable
    // "/PortName". openMode 2 (a customer display port) takes the display's flow control value.
    static uint32_t Read(const CPortStore& store, const char16_t* device, uint32_t openMode,
                         CPortSettings* out);

    bool IsNetwork() const { return connectionType == kTypeNet || connectionType == kTypeDhcp; }

    uint32_t connectionType = 0;
    std::string host;        // network ports
    std::string service;     // network ports: TCP port number as text
    std::string devicePath;  // serial ports and device files
    uint32_t baudRate = 9600;
    uint32_t byteSize = 8;
    uint32_t parity = 0;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint32_t stopBits = 1;     // as stored: 2 means two stop bits, anything else one
    uint32_t flowControl = 0;  // as stored: 2 RTS/CTS, 1 XON/XOFF, anything else none
    uint32_t nullSendSize = 1024;
    uint32_t reconnectMs = 1000;
};

}  // namespace svt
