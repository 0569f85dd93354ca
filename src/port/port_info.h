// CPortInfo: reads and writes the properties of a port, kept by the port setup library, by key.
//
// A key names either one of the numbered port configuration values (the key table in
// port_info.cpp: "/PortType" 0, "/PortName" 1, ...) or a named custom value ("XRN." + key, with a
// few exceptions, see GetCustomValueName). A key without a leading "/" is looked up with one.
// A few port configuration values are converted between their stored and their read form
// (flow control 10 and 11, stop bits 9).
//
// Every operation takes an optional port name; without one the port name of the instance is
// used, and when that is empty too the result is QVX_E_INVALID_PARAMETER. Every port setup call
// is busy retried; a missing entry point gives QVX_E_NOT_AVAILABLE. The operations keep their
// buffers on the stack and hold no lock: any thread may call them.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qvx {

class CInstanceList;

constexpr uint32_t kNotPortConfigValue = 0xFFFFFFFFu;

// Port configuration numbers that the library treats specially.
constexpr uint32_t kPortConfigPortType = 0;
constexpr uint32_t kPortConfigPortName = 1;
constexpr uint32_t kPortConfigStopBits = 9;
constexpr uint32_t kPortConfigFlowControl = 10;
constexpr uint32_t kPortConfigFlowControlDisplay = 11;

// Conversions between the stored and the read/written form of a port configuration value.
uint32_t ConvertPortConfigForRead(uint32_t valueNumber, uint32_t stored);
uint32_t ConvertPortConfigForWrite(uint32_t valueNumber, uint32_t value);

class CPortInfo {
  public:
    // owner: the component holder of the port instance (not owned; may be null).
    explicit CPortInfo(CInstanceList* owner);
    virtual ~CPortInfo();
    CPortInfo(const CPortInfo&) = delete;
    CPortInfo& operator=(const CPortInfo&) = delete;

    // The port name of the instance, set when it starts (bounded to kMaxPath characters).
    void SetPortName(const QvxChar* name);
    const QvxChar* GetPortName() const { return portName; }
    CInstanceList* GetOwner() const { return owner; }

    // value may be null. The value read is written even when the result is not 0. A null key
    // reads the connection type number (port configuration value 0).
    uint32_t GetNumberProperty(const QvxChar* port, const QvxChar* key, uint32_t* value);
    // Writing "/FlowControl.VJ" also runs SyncDisplayFlowControl with the port's device type.
    uint32_t SetNumberProperty(const QvxChar* port, const QvxChar* key, uint32_t value);
    // *size in characters (required); a null buffer asks for the size. "/PortType" gives the
    // connection type as text and needs a size of at least 7 (else 0x80000009 and a size of 6).
    uint32_t GetStringProperty(const QvxChar* port, const QvxChar* key, uint32_t* size, QvxChar* buffer);
    uint32_t SetStringProperty(const QvxChar* port, const QvxChar* key, const QvxChar* value);
    // Custom values only. *size in bytes; valueName (kMaxPath characters, may be null) receives
    // the custom value name.
    uint32_t GetBinaryProperty(const QvxChar* port, const QvxChar* key, uint32_t* size, void* buffer,
                               QvxChar* valueName);
    uint32_t SetBinaryProperty(const QvxChar* port, const QvxChar* key, uint32_t size, const void* data);

    // Keeps port configuration value 11 (display flow control) in step with a device type that
    // has the display bit: 1 when the port also carries a printer, 0 for a display alone. Only a
    // stored 0 or 1 is overwritten.
    void SyncDisplayFlowControl(const QvxChar* port, uint32_t deviceType);

    // Resolves the port name (the given one or the instance's own) and parses it. Outputs may be
    // null; the buffers hold kMaxPath characters and are cleared first.
    uint32_t ResolvePort(const QvxChar* port, QvxChar* remoteAddress, QvxChar* deviceName,
                         uint32_t* familyType) const;

    // The custom value name of a key for a port of the family type. name null: only *size is set
    // (length plus zero), true. Otherwise false when *size is not larger than the name's length.
    static bool GetCustomValueName(const QvxChar* key, QvxChar* name, uint32_t* size, uint32_t familyType);
    // The port configuration number of a key (null key: 0), kNotPortConfigValue for a custom value.
    static uint32_t GetPortConfigNumberForKey(const QvxChar* key);

  private:
    CInstanceList* owner;
    QvxChar portName[kMaxPath] = {};
};

}  // namespace qvx
