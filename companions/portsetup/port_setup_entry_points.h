// The entry points of the port setup library (libPortSetup.so, "PortSetup.DLL" in the package) and
// its result codes, for the programs that load it by name: the command-line tool and the tests.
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

// clang-format off
using EnumPortCapabilityValueFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t number, uint32_t* count, uint32_t* values);
using GetPortCapabilityRangeFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t number, uint32_t* minimum, uint32_t* maximum);
using GetPortCapabilityDefaultFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t number, uint32_t* value);
using EnumPortNameFn = uint32_t (*)(const Char* remote, uint32_t* count, Char* buffer);
using AddPortFn = uint32_t (*)(const Char* remote, uint32_t* count, Char* buffer);
using DelPortFn = uint32_t (*)(const Char* remote, const Char* device);
using GetPortConfigNumberFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t number, uint32_t* value);
using GetPortConfigStringFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t number, uint32_t* count, Char* buffer);
using SetPortConfigNumberFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t number, uint32_t value);
using SetPortConfigStringFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t number, const Char* text);
using DelPortConfigFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t number);
using EnumCustomValueFn = uint32_t (*)(const Char* remote, const Char* device, uint32_t* count, Char* buffer);
using GetCustomValueNumberFn = uint32_t (*)(const Char* remote, const Char* device, const Char* name, uint32_t* value);
using GetCustomValueStringFn = uint32_t (*)(const Char* remote, const Char* device, const Char* name, uint32_t* count, Char* buffer);
using GetCustomValueBinaryFn = uint32_t (*)(const Char* remote, const Char* device, const Char* name, uint32_t* size, void* buffer);
using SetCustomValueNumberFn = uint32_t (*)(const Char* remote, const Char* device, const Char* name, uint32_t value);
using SetCustomValueStringFn = uint32_t (*)(const Char* remote, const Char* device, const Char* name, const Char* text);
using SetCustomValueBinaryFn = uint32_t (*)(const Char* remote, const Char* device, const Char* name, uint32_t size, const void* data);
using DelCustomValueFn = uint32_t (*)(const Char* remote, const Char* device, const Char* name);
// clang-format on

}  // namespace portsetup
