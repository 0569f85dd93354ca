// Shared by the port setup tests: the entry points of the built libPortSetup.so and a fixture
// that gives every test a store of its own in a scratch folder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvex/abi/portsetup.h"

namespace portsetup::test {

struct EntryPoints {
    EnumPortCapabilityValueFn enumPortCapabilityValue = nullptr;
    GetPortCapabilityRangeFn getPortCapabilityRange = nullptr;
    GetPortCapabilityDefaultFn getPortCapabilityDefault = nullptr;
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
    BeginPortTransactionFn beginTransaction = nullptr;
    EndPortTransactionFn endTransaction = nullptr;
    bool complete = false;
};

// Loaded once from the build's service folder; complete is false when anything is missing.
const EntryPoints& LoadEntryPoints();

// A multi-string (names each followed by a zero, then a final zero) as a list.
std::vector<std::u16string> SplitNameList(const char16_t* characters, uint32_t count);

class PortStoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates a port (size query, then the call) and returns its name; empty on failure.
    std::u16string AddPort(const char16_t* remote = nullptr);
    std::vector<std::u16string> ListPorts(const char16_t* remote = nullptr);
    uint32_t ReadCustomNumber(const char16_t* device, const char16_t* name, uint32_t& value);

    std::string folder;     // scratch folder of the test
    std::string storePath;  // folder/store/ports.db, the QUORVEX_PORT_STORE of the test
    const EntryPoints* api = nullptr;
};

}  // namespace portsetup::test
