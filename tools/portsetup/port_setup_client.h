// The port setup library as the tool sees it: loaded from the package's service folder, every
// entry point looked up by name and called with the busy retry that the library uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/loader.h"
#include "quorvex/abi/portsetup.h"

namespace portsetup {

// Outputs come back through reference parameters and the return value is the library's result
// code, so a caller compares it with kPortSetupOk before using an output.
class CPortSetupClient {
  public:
    // The module and all entry points start as null, so Load must have returned true before a
    // port, config or custom call is made. The tool keeps the order Load, SetRemote, then one
    // command.
    CPortSetupClient() = default;
    virtual ~CPortSetupClient();

    // Loads the library; false with a message in error when it or an entry point is missing.
    bool Load(std::string& error);

    // Copies the address, so the caller's string may go away. A pointer obtained from Remote()
    // earlier must not be used after this call, because the assignment can move the characters.
    void SetRemote(const std::u16string& address) { remote = address; }

    uint32_t AddPort(std::u16string& name);
    uint32_t ListPorts(std::vector<std::u16string>& names);
    uint32_t DeletePort(const std::u16string& device);

    uint32_t GetConfigNumber(const std::u16string& device, uint32_t number, uint32_t& value);
    uint32_t GetConfigString(const std::u16string& device, uint32_t number, std::u16string& text);
    uint32_t SetConfigNumber(const std::u16string& device, uint32_t number, uint32_t value);
    uint32_t SetConfigString(const std::u16string& device, uint32_t number, const std::u16string& text);
    uint32_t DeleteConfig(const std::u16string& device, uint32_t number);

    uint32_t ListCustom(const std::u16string& device, std::vector<std::u16string>& names);
    uint32_t GetCustomNumber(const std::u16string& device, const std::u16string& name, uint32_t& value);
    uint32_t GetCustomString(const std::u16string& device, const std::u16string& name, std::u16string& text);
    uint32_t GetCustomBinary(const std::u16string& device, const std::u16string& name,
                             std::vector<uint8_t>& bytes);
    uint32_t SetCustomNumber(const std::u16string& device, const std::u16string& name, uint32_t value);
    uint32_t SetCustomString(const std::u16string& device, const std::u16string& name,
                             const std::u16string& text);
    uint32_t SetCustomBinary(const std::u16string& device, const std::u16string& name,
                             const std::vector<uint8_t>& bytes);
    uint32_t DeleteCustom(const std::u16string& device, const std::u16string& name);

  private:
    // Never null: with no address set it points to an empty terminated string. The pointer belongs
    // to remote and lasts until that string changes or the client is destroyed.
    const char16_t* Remote() const { return remote.c_str(); }

    qvx::Module module = nullptr;
    std::u16string remote;
    // These pointers are addresses inside the loaded library, so they are usable only while module
    // stays loaded. A new entry point needs its member here and its lookup in Load.
    EnumPortNameFn enumPortName = nullptr;
    AddPortFn addPort = nullptr;
    DelPortFn delPort = nullptr;
    GetPortConfigNumberFn getPortConfigNumber = nullptr;
    GetPortConfigStringFn getPortConfigString = nullptr;
    SetPortConfigNumberFn setPortConfigNumber = nullptr;
    SetPortConfigStringFn setPortConfigString = nullptr;
    DelPortConfigFn delPortConfig = nullptr;
    EnumCustomValueFn enumCustomValue = nullptr;
    GetCustomValueNumberFn getCustomValueNumber = nullptr;
    GetCustomValueStringFn getCustomValueString = nullptr;
    GetCustomValueBinaryFn getCustomValueBinary = nullptr;
    SetCustomValueNumberFn setCustomValueNumber = nullptr;
    SetCustomValueStringFn setCustomValueString = nullptr;
    SetCustomValueBinaryFn setCustomValueBinary = nullptr;
    DelCustomValueFn delCustomValue = nullptr;
};

}  // namespace portsetup
