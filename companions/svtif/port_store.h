// Access to the port setup library (libPortSetup.so in the service folder), through its own
// entry points only: the service never reads the store's files itself. Every call repeats while
// the store answers busy, like every other user of the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/loader.h"
#include "quorvex/abi/portsetup.h"

namespace svt {

class CPortStore {
  public:
    CPortStore() = default;
    virtual ~CPortStore();
    CPortStore(const CPortStore&) = delete;
    CPortStore& operator=(const CPortStore&) = delete;

    // Loads the library and looks the entry points up. False when it cannot be loaded.
    bool Load();
    void Unload();

    // Port configuration value `number` of a local port.
    uint32_t GetConfigNumber(const char16_t* device, uint32_t number, uint32_t* value) const;
    uint32_t GetConfigString(const char16_t* device, uint32_t number, std::u16string* value) const;
    uint32_t GetCustomNumber(const char16_t* device, const char16_t* name, uint32_t* value) const;
    // Names of all local ports.
    uint32_t EnumPortNames(std::vector<std::u16string>* names) const;

  private:
    qvx::Module module_ = nullptr;
    portsetup::GetPortConfigNumberFn getNumber_ = nullptr;
    portsetup::GetPortConfigStringFn getString_ = nullptr;
    portsetup::GetCustomValueNumberFn getCustomNumber_ = nullptr;
    portsetup::EnumPortNameFn enumPortName_ = nullptr;
};

}  // namespace svt
