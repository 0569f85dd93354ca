// The entry points of the port setup library (libPortSetup.so, "PortSetup.DLL" in the package) and
// its result codes: the one statement of its interface, included by the port setup library itself
// (so that a definition that differs from a prototype here does not compile) and by everything that
// loads it by name (the library's binding, the service, the command-line tool and the tests).
//
// A port is addressed by a remote address (null or empty: a local port) and a device name such as
// KVRPRT001. Each port holds numbered configuration values 0 to 20 (a number or a text) and named
// custom values (a number, a text or a byte block). Strings are zero-terminated UTF-16; counts of
// characters include the terminating zero; sizes of byte blocks are in bytes.
//
// Size queries: a call that returns a string or a list with no buffer, or with a buffer whose count
// is too small, answers kPortSetupBufferTooSmall and writes the needed count; with a large enough
// buffer it answers 0 and writes the count it used. Every other failure leaves the outputs alone.
#pragma once

#include <cstdint>

// clang-format off
extern "C" {
uint32_t SVT_EnumPortCapabilityValue(const char16_t* remote, const char16_t* device, uint32_t number, uint32_t* count, uint32_t* values);
uint32_t SVT_GetPortCapabilityRange(const char16_t* remote, const char16_t* device, uint32_t number, uint32_t* minimum, uint32_t* maximum);
uint32_t SVT_GetPortCapabilityDefault(const char16_t* remote, const char16_t* device, uint32_t number, uint32_t* value);
uint32_t SVT_EnumPortName(const char16_t* remote, uint32_t* count, char16_t* buffer);
uint32_t SVT_AddPort(const char16_t* remote, uint32_t* count, char16_t* buffer);
uint32_t SVT_DelPort(const char16_t* remote, const char16_t* device);
uint32_t SVT_GetPortConfigNumber(const char16_t* remote, const char16_t* device, uint32_t number, uint32_t* value);
uint32_t SVT_GetPortConfigString(const char16_t* remote, const char16_t* device, uint32_t number, uint32_t* count, char16_t* buffer);
uint32_t SVT_SetPortConfigNumber(const char16_t* remote, const char16_t* device, uint32_t number, uint32_t value);
uint32_t SVT_SetPortConfigString(const char16_t* remote, const char16_t* device, uint32_t number, const char16_t* text);
uint32_t SVT_DelPortConfig(const char16_t* remote, const char16_t* device, uint32_t number);
uint32_t SVT_EnumCustomValue(const char16_t* remote, const char16_t* device, uint32_t* count, char16_t* buffer);
uint32_t SVT_GetCustomValueNumber(const char16_t* remote, const char16_t* device, const char16_t* name, uint32_t* value);
uint32_t SVT_GetCustomValueString(const char16_t* remote, const char16_t* device, const char16_t* name, uint32_t* count, char16_t* buffer);
uint32_t SVT_GetCustomValueBinary(const char16_t* remote, const char16_t* device, const char16_t* name, uint32_t* size, void* buffer);
uint32_t SVT_SetCustomValueNumber(const char16_t* remote, const char16_t* device, const char16_t* name, uint32_t value);
uint32_t SVT_SetCustomValueString(const char16_t* remote, const char16_t* device, const char16_t* name, const char16_t* text);
uint32_t SVT_SetCustomValueBinary(const char16_t* remote, const char16_t* device, const char16_t* name, uint32_t size, const void* data);
uint32_t SVT_DelCustomValue(const char16_t* remote, const char16_t* device, const char16_t* name);
// Beyond the nineteen: one store transaction over several calls of the calling thread, so that a
// registration (look for the port, add it, write its values) is stored whole or not at all and
// two installers registering the same port one after the other see each other's result. commit 0
// rolls back.
uint32_t SVT_BeginPortTransaction();
uint32_t SVT_EndPortTransaction(uint32_t commit);
}  // extern "C"
// clang-format on

namespace portsetup {

constexpr uint32_t kPortSetupOk = 0;
// The store is locked by another writer for longer than the busy time-out; callers repeat the call.
constexpr uint32_t kPortSetupBusy = 0x20000004u;
// The device name names no port on that remote address.
constexpr uint32_t kPortSetupNoSuchPort = 0x20000008u;
// The port has no such value, or not of the type asked for.
constexpr uint32_t kPortSetupNoSuchValue = 0x20000009u;
// The store cannot be opened, created or written (folder missing and not creatable, I/O error,
// damaged file). Nothing stored is touched; the next call tries again.
constexpr uint32_t kPortSetupStoreUnavailable = 0x2000000au;
// A null pointer where one is required, a name of 259 characters or more (or unterminated), a text
// value longer than kMaxTextLength, a byte block larger than kMaxBinarySize, a value number above 20.
constexpr uint32_t kPortSetupInvalidParameter = 0x80000003u;
// All port names KVRPRT001 to KVRPRT999 on that remote address are taken.
constexpr uint32_t kPortSetupNoFreeName = 0x80000006u;
// Buffer missing or too small (the needed count or size is written back), or out of memory.
constexpr uint32_t kPortSetupBufferTooSmall = 0x80000009u;

constexpr uint32_t kMaxNameLength = 258;       // remote addresses, device names, custom names
constexpr uint32_t kMaxTextLength = 4095;      // text values, without the terminating zero
constexpr uint32_t kMaxBinarySize = 1u << 20;  // byte blocks
constexpr uint32_t kHighestConfigNumber = 20;  // configuration values are numbered 0 to 20

using Char = char16_t;

// The pointer types to look the entry points up with, made from the prototypes above.
using EnumPortCapabilityValueFn = decltype(&SVT_EnumPortCapabilityValue);
using GetPortCapabilityRangeFn = decltype(&SVT_GetPortCapabilityRange);
using GetPortCapabilityDefaultFn = decltype(&SVT_GetPortCapabilityDefault);
using EnumPortNameFn = decltype(&SVT_EnumPortName);
using AddPortFn = decltype(&SVT_AddPort);
using DelPortFn = decltype(&SVT_DelPort);
using GetPortConfigNumberFn = decltype(&SVT_GetPortConfigNumber);
using GetPortConfigStringFn = decltype(&SVT_GetPortConfigString);
using SetPortConfigNumberFn = decltype(&SVT_SetPortConfigNumber);
using SetPortConfigStringFn = decltype(&SVT_SetPortConfigString);
using DelPortConfigFn = decltype(&SVT_DelPortConfig);
using EnumCustomValueFn = decltype(&SVT_EnumCustomValue);
using GetCustomValueNumberFn = decltype(&SVT_GetCustomValueNumber);
using GetCustomValueStringFn = decltype(&SVT_GetCustomValueString);
using GetCustomValueBinaryFn = decltype(&SVT_GetCustomValueBinary);
using SetCustomValueNumberFn = decltype(&SVT_SetCustomValueNumber);
using SetCustomValueStringFn = decltype(&SVT_SetCustomValueString);
using SetCustomValueBinaryFn = decltype(&SVT_SetCustomValueBinary);
using DelCustomValueFn = decltype(&SVT_DelCustomValue);
using BeginPortTransactionFn = decltype(&SVT_BeginPortTransaction);
using EndPortTransactionFn = decltype(&SVT_EndPortTransaction);

}  // namespace portsetup
