// The nineteen entry points of the port setup library. Each one checks its arguments (every name
// and text is read only up to its length limit, so an unterminated one cannot make it read on),
// hands the work to the store and copies results out with the size-query rules of
// quorvex/abi/portsetup.h. Nothing is thrown out of here: an allocation failure becomes
// kPortSetupBufferTooSmall, as the package's callers expect for a lack of memory.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/wide.h"
#include "port_capabilities.h"
#include "port_store.h"
#include "quorvex/abi/portsetup.h"

#if defined(_WIN32)
#define PORTSETUP_EXPORT extern "C"
#else
#define PORTSETUP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace portsetup;

namespace {

template <typename Body>
uint32_t Guarded(Body body) {
    try {
        return body();
    } catch (...) {
        return kPortSetupBufferTooSmall;
    }
}

// A name of at most kMaxNameLength characters. Null and empty are accepted only where the name is
// optional (the remote address), and then mean "none".
bool ReadName(const Char* text, bool optional, std::u16string& name) {
    if (text == nullptr) {
        name.clear();
        return optional;
    }
    size_t length = qvx::WideLengthBounded(text, kMaxNameLength + 1);
    if (length > kMaxNameLength)
        return false;
    name.assign(text, length);
    return optional || !name.empty();
}

// The remote address may be null or empty (a local port); the device name is required.
bool ReadPort(const Char* remote, const Char* device, PortAddress& port) {
    return ReadName(remote, true, port.remote) && ReadName(device, false, port.device);
}

bool ReadText(const Char* text, std::u16string& value) {
    if (text == nullptr)
        return false;
    size_t length = qvx::WideLengthBounded(text, kMaxTextLength + 1);
    if (length > kMaxTextLength)
        return false;
    value.assign(text, length);
    return true;
}

// Copies characters (which end with their zero) out under the size-query rules.
uint32_t ReturnCharacters(const std::u16string& characters, uint32_t* count, Char* buffer) {
    uint32_t needed = uint32_t(characters.size());
    if (buffer == nullptr || *count < needed) {
        *count = needed;
        return kPortSetupBufferTooSmall;
    }
    std::memcpy(buffer, characters.data(), characters.size() * sizeof(Char));
    *count = needed;
    return kPortSetupOk;
}

uint32_t ReturnString(const std::u16string& text, uint32_t* count, Char* buffer) {
    std::u16string characters = text;
    characters.push_back(0);
    return ReturnCharacters(characters, count, buffer);
}

// Each name followed by a zero, then a final zero (a lone zero when there is no name).
uint32_t ReturnNameList(const std::vector<std::u16string>& names, uint32_t* count, Char* buffer) {
    std::u16string characters;
    for (const std::u16string& name : names) {
        characters += name;
        characters.push_back(0);
    }
    characters.push_back(0);
    return ReturnCharacters(characters, count, buffer);
}

uint32_t ReturnBytes(const std::vector<uint8_t>& bytes, uint32_t* size, void* buffer) {
    uint32_t needed = uint32_t(bytes.size());
    if ((buffer == nullptr && needed > 0) || *size < needed) {
        *size = needed;
        return kPortSetupBufferTooSmall;
    }
    if (needed > 0)
        std::memcpy(buffer, bytes.data(), needed);
    *size = needed;
    return kPortSetupOk;
}

bool ValidConfigNumber(uint32_t number) {
    return number <= kHighestConfigNumber;
}

StoredValue NumberValue(uint32_t number) {
    StoredValue value;
    value.kind = ValueKind::number;
    value.number = number;
    return value;
}

StoredValue TextValue(std::u16string text) {
    StoredValue value;
    value.kind = ValueKind::string;
    value.text = std::move(text);
    return value;
}

}  // namespace

// --- ports ---

PORTSETUP_EXPORT uint32_t SVT_EnumPortName(const Char* remote, uint32_t* count, Char* buffer) {
    return Guarded([&]() -> uint32_t {
        std::u16string remoteAddress;
        if (count == nullptr || !ReadName(remote, true, remoteAddress))
            return kPortSetupInvalidParameter;
        std::vector<std::u16string> names;
        uint32_t result = CPortStore::Instance().ListPorts(remoteAddress, names);
        if (result != kPortSetupOk)
            return result;
        return ReturnNameList(names, count, buffer);
    });
}

// A size query (no buffer or a short one) creates nothing: callers ask for the size first and
// then call again to create the port.
PORTSETUP_EXPORT uint32_t SVT_AddPort(const Char* remote, uint32_t* count, Char* buffer) {
    return Guarded([&]() -> uint32_t {
        std::u16string remoteAddress;
        if (count == nullptr || !ReadName(remote, true, remoteAddress))
            return kPortSetupInvalidParameter;
        std::u16string name;
        uint32_t result = CPortStore::Instance().AddPort(remoteAddress, false, name);
        if (result != kPortSetupOk)
            return result;
        uint32_t needed = uint32_t(name.size() + 1);
        if (buffer == nullptr || *count < needed) {
            *count = needed;
            return kPortSetupBufferTooSmall;
        }
        result = CPortStore::Instance().AddPort(remoteAddress, true, name);
        if (result != kPortSetupOk)
            return result;
        return ReturnString(name, count, buffer);
    });
}

PORTSETUP_EXPORT uint32_t SVT_DelPort(const Char* remote, const Char* device) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port))
            return kPortSetupInvalidParameter;
        return CPortStore::Instance().DeletePort(port);
    });
}

// --- capabilities of the configuration values ---

PORTSETUP_EXPORT uint32_t SVT_EnumPortCapabilityValue(const Char* remote, const Char* device, uint32_t number,
                                                      uint32_t* count, uint32_t* values) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port) || !ValidConfigNumber(number) || count == nullptr)
            return kPortSetupInvalidParameter;
        uint32_t result = CPortStore::Instance().CheckPortExists(port);
        if (result != kPortSetupOk)
            return result;
        PortCapability capability = CapabilityOf(number);
        if (!capability.isNumber)
            return kPortSetupNoSuchValue;
        uint32_t needed = uint32_t(capability.choices.size());
        if ((values == nullptr && needed > 0) || *count < needed) {
            *count = needed;
            return kPortSetupBufferTooSmall;
        }
        for (uint32_t i = 0; i < needed; ++i)
            values[i] = capability.choices[i];
        *count = needed;
        return kPortSetupOk;
    });
}

PORTSETUP_EXPORT uint32_t SVT_GetPortCapabilityRange(const Char* remote, const Char* device, uint32_t number,
                                                     uint32_t* minimum, uint32_t* maximum) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port) || !ValidConfigNumber(number) || minimum == nullptr ||
            maximum == nullptr)
            return kPortSetupInvalidParameter;
        uint32_t result = CPortStore::Instance().CheckPortExists(port);
        if (result != kPortSetupOk)
            return result;
        PortCapability capability = CapabilityOf(number);
        if (!capability.isNumber)
            return kPortSetupNoSuchValue;
        *minimum = capability.minimum;
        *maximum = capability.maximum;
        return kPortSetupOk;
    });
}

PORTSETUP_EXPORT uint32_t SVT_GetPortCapabilityDefault(const Char* remote, const Char* device,
                                                       uint32_t number, uint32_t* value) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port) || !ValidConfigNumber(number) || value == nullptr)
            return kPortSetupInvalidParameter;
        uint32_t result = CPortStore::Instance().CheckPortExists(port);
        if (result != kPortSetupOk)
            return result;
        PortCapability capability = CapabilityOf(number);
        if (!capability.hasDefault)
            return kPortSetupNoSuchValue;
        *value = capability.defaultValue;
        return kPortSetupOk;
    });
}

// --- configuration values ---

PORTSETUP_EXPORT uint32_t SVT_GetPortConfigNumber(const Char* remote, const Char* device, uint32_t number,
                                                  uint32_t* value) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port) || !ValidConfigNumber(number) || value == nullptr)
            return kPortSetupInvalidParameter;
        StoredValue stored;
        uint32_t result = CPortStore::Instance().GetConfigValue(port, number, ValueKind::number, stored);
        if (result == kPortSetupOk)
            *value = stored.number;
        return result;
    });
}

PORTSETUP_EXPORT uint32_t SVT_GetPortConfigString(const Char* remote, const Char* device, uint32_t number,
                                                  uint32_t* count, Char* buffer) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port) || !ValidConfigNumber(number) || count == nullptr)
            return kPortSetupInvalidParameter;
        StoredValue stored;
        uint32_t result = CPortStore::Instance().GetConfigValue(port, number, ValueKind::string, stored);
        if (result != kPortSetupOk)
            return result;
        return ReturnString(stored.text, count, buffer);
    });
}

PORTSETUP_EXPORT uint32_t SVT_SetPortConfigNumber(const Char* remote, const Char* device, uint32_t number,
                                                  uint32_t value) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port) || !ValidConfigNumber(number))
            return kPortSetupInvalidParameter;
        return CPortStore::Instance().SetConfigValue(port, number, NumberValue(value));
    });
}

PORTSETUP_EXPORT uint32_t SVT_SetPortConfigString(const Char* remote, const Char* device, uint32_t number,
                                                  const Char* text) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        std::u16string value;
        if (!ReadPort(remote, device, port) || !ValidConfigNumber(number) || !ReadText(text, value))
            return kPortSetupInvalidParameter;
        return CPortStore::Instance().SetConfigValue(port, number, TextValue(std::move(value)));
    });
}

PORTSETUP_EXPORT uint32_t SVT_DelPortConfig(const Char* remote, const Char* device, uint32_t number) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port) || !ValidConfigNumber(number))
            return kPortSetupInvalidParameter;
        return CPortStore::Instance().DeleteConfigValue(port, number);
    });
}

// --- custom values ---

PORTSETUP_EXPORT uint32_t SVT_EnumCustomValue(const Char* remote, const Char* device, uint32_t* count,
                                              Char* buffer) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        if (!ReadPort(remote, device, port) || count == nullptr)
            return kPortSetupInvalidParameter;
        std::vector<std::u16string> names;
        uint32_t result = CPortStore::Instance().ListCustomValues(port, names);
        if (result != kPortSetupOk)
            return result;
        return ReturnNameList(names, count, buffer);
    });
}

namespace {

uint32_t GetCustom(const Char* remote, const Char* device, const Char* name, ValueKind kind,
                   StoredValue& stored) {
    PortAddress port;
    std::u16string valueName;
    if (!ReadPort(remote, device, port) || !ReadName(name, false, valueName))
        return kPortSetupInvalidParameter;
    return CPortStore::Instance().GetCustomValue(port, valueName, kind, stored);
}

uint32_t SetCustom(const Char* remote, const Char* device, const Char* name, const StoredValue& value) {
    PortAddress port;
    std::u16string valueName;
    if (!ReadPort(remote, device, port) || !ReadName(name, false, valueName))
        return kPortSetupInvalidParameter;
    return CPortStore::Instance().SetCustomValue(port, valueName, value);
}

}  // namespace

PORTSETUP_EXPORT uint32_t SVT_GetCustomValueNumber(const Char* remote, const Char* device, const Char* name,
                                                   uint32_t* value) {
    return Guarded([&]() -> uint32_t {
        if (value == nullptr)
            return kPortSetupInvalidParameter;
        StoredValue stored;
        uint32_t result = GetCustom(remote, device, name, ValueKind::number, stored);
        if (result == kPortSetupOk)
            *value = stored.number;
        return result;
    });
}

PORTSETUP_EXPORT uint32_t SVT_GetCustomValueString(const Char* remote, const Char* device, const Char* name,
                                                   uint32_t* count, Char* buffer) {
    return Guarded([&]() -> uint32_t {
        if (count == nullptr)
            return kPortSetupInvalidParameter;
        StoredValue stored;
        uint32_t result = GetCustom(remote, device, name, ValueKind::string, stored);
        if (result != kPortSetupOk)
            return result;
        return ReturnString(stored.text, count, buffer);
    });
}

PORTSETUP_EXPORT uint32_t SVT_GetCustomValueBinary(const Char* remote, const Char* device, const Char* name,
                                                   uint32_t* size, void* buffer) {
    return Guarded([&]() -> uint32_t {
        if (size == nullptr)
            return kPortSetupInvalidParameter;
        StoredValue stored;
        uint32_t result = GetCustom(remote, device, name, ValueKind::binary, stored);
        if (result != kPortSetupOk)
            return result;
        return ReturnBytes(stored.bytes, size, buffer);
    });
}

PORTSETUP_EXPORT uint32_t SVT_SetCustomValueNumber(const Char* remote, const Char* device, const Char* name,
                                                   uint32_t value) {
    return Guarded([&]() -> uint32_t { return SetCustom(remote, device, name, NumberValue(value)); });
}

PORTSETUP_EXPORT uint32_t SVT_SetCustomValueString(const Char* remote, const Char* device, const Char* name,
                                                   const Char* text) {
    return Guarded([&]() -> uint32_t {
        std::u16string value;
        if (!ReadText(text, value))
            return kPortSetupInvalidParameter;
        return SetCustom(remote, device, name, TextValue(std::move(value)));
    });
}

PORTSETUP_EXPORT uint32_t SVT_SetCustomValueBinary(const Char* remote, const Char* device, const Char* name,
                                                   uint32_t size, const void* data) {
    return Guarded([&]() -> uint32_t {
        if ((data == nullptr && size > 0) || size > kMaxBinarySize)
            return kPortSetupInvalidParameter;
        StoredValue value;
        value.kind = ValueKind::binary;
        auto bytes = static_cast<const uint8_t*>(data);
        if (size > 0)
            value.bytes.assign(bytes, bytes + size);
        return SetCustom(remote, device, name, value);
    });
}

PORTSETUP_EXPORT uint32_t SVT_DelCustomValue(const Char* remote, const Char* device, const Char* name) {
    return Guarded([&]() -> uint32_t {
        PortAddress port;
        std::u16string valueName;
        if (!ReadPort(remote, device, port) || !ReadName(name, false, valueName))
            return kPortSetupInvalidParameter;
        return CPortStore::Instance().DeleteCustomValue(port, valueName);
    });
}

PORTSETUP_EXPORT uint32_t SVT_BeginPortTransaction() {
    return Guarded([&]() -> uint32_t { return CPortStore::Instance().BeginTransaction(); });
}

PORTSETUP_EXPORT uint32_t SVT_EndPortTransaction(uint32_t commit) {
    return Guarded([&]() -> uint32_t { return CPortStore::Instance().EndTransaction(commit != 0); });
}
