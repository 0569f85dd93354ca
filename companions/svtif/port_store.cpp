/*
 * Reads port settings and port names through functions looked up in a library that is loaded at
 * run time. Load fills the function pointers, the getters call through them, and Unload clears
 * them. A busy store is asked again for a limited number of calls, so callers see kStoreBusy1 or
 * kStoreBusy2 from a getter only when it stays busy.
 */
#include "port_store.h"

#include "platform/clock.h"
#include "quorvex/abi/svtif.h"

namespace svt {

namespace {

constexpr const char16_t* kLocal = u"";
constexpr uint32_t kStoreBusy1 = 0x20000004;
constexpr uint32_t kStoreBusy2 = 0x2000000b;
constexpr int kBusyCalls = 10;
constexpr uint32_t kStringCapacity = 260;

// Makes at most ten calls with 1 ms after each busy one, and returns the last result, busy or not.
// Since the call can run several times, it has to reset its outputs itself.
template <typename Call>
uint32_t WithBusyRetry(Call call) {
    uint32_t result = 0;
    for (int attempt = 0; attempt < kBusyCalls; ++attempt) {
        result = call();
        if (result != kStoreBusy1 && result != kStoreBusy2)
            break;
        qvx::Sleep(1);
    }
    return result;
}

}  // namespace

CPortStore::~CPortStore() {
    Unload();
}

bool CPortStore::Load() {
    // A second Load keeps the module and its pointers, so one Unload is enough.
    if (module_ != nullptr)
        return true;
    module_ = qvx::LoadLibrary(u"%ProgramFiles%\\TAVON\\Sorvent\\PortSetup.DLL");
    if (module_ == nullptr)
        return false;
    getNumber_ = reinterpret_cast<portsetup::GetPortConfigNumberFn>(
        qvx::GetProcAddress(module_, "SVT_GetPortConfigNumber"));
    getString_ = reinterpret_cast<portsetup::GetPortConfigStringFn>(
        qvx::GetProcAddress(module_, "SVT_GetPortConfigString"));
    getCustomNumber_ = reinterpret_cast<portsetup::GetCustomValueNumberFn>(
        qvx::GetProcAddress(module_, "SVT_GetCustomValueNumber"));
    enumPortName_ =
        reinterpret_cast<portsetup::EnumPortNameFn>(qvx::GetProcAddress(module_, "SVT_EnumPortName"));
    // A function that was not found does not fail the load: its pointer stays null and the getter
    // that needs it answers kResultNotAvailable.
    return true;
}

// No lock is taken here, so no getter may be running. The pointers lead into the freed module and
// are cleared so that later getters answer kResultNotAvailable instead of calling it.
void CPortStore::Unload() {
    if (module_ == nullptr)
        return;
    qvx::FreeLibrary(module_);
    module_ = nullptr;
    getNumber_ = nullptr;
    getString_ = nullptr;
    getCustomNumber_ = nullptr;
    enumPortName_ = nullptr;
}

uint32_t CPortStore::GetConfigNumber(const char16_t* device, uint32_t number, uint32_t* value) const {
    if (getNumber_ == nullptr)
        return kResultNotAvailable;
    return WithBusyRetry([&] {
        *value = 0;
        return getNumber_(kLocal, device, number, value);
    });
}

uint32_t CPortStore::GetConfigString(const char16_t* device, uint32_t number, std::u16string* value) const {
    if (getString_ == nullptr)
        return kResultNotAvailable;
    char16_t buffer[kStringCapacity] = {};
    uint32_t result = WithBusyRetry([&] {
        // Passed by address, so the capacity is set anew for each attempt in case the call before
        // changed it.
        uint32_t count = kStringCapacity;
        buffer[0] = 0;
        return getString_(kLocal, device, number, &count, buffer);
    });
    // The store may fill the buffer to its end; never read past it.
    buffer[kStringCapacity - 1] = 0;
    value->assign(buffer);
    return result;
}

uint32_t CPortStore::GetCustomNumber(const char16_t* device, const char16_t* name, uint32_t* value) const {
    if (getCustomNumber_ == nullptr)
        return kResultNotAvailable;
    return WithBusyRetry([&] {
        *value = 0;
        return getCustomNumber_(kLocal, device, name, value);
    });
}

// Asks for the size with a null buffer, then fetches the names. Whenever the store is busy or the
// list has outgrown the buffer, both steps start again, up to ten times, and then kResultBusy is
// returned.
uint32_t CPortStore::EnumPortNames(std::vector<std::u16string>* names) const {
    names->clear();
    if (enumPortName_ == nullptr)
        return kResultNotAvailable;
    // The list may change between the size query and the fetch: ask again when it did.
    for (int attempt = 0; attempt < kBusyCalls; ++attempt) {
        uint32_t needed = 0;
        uint32_t result = enumPortName_(kLocal, &needed, nullptr);
        if (result == kStoreBusy1 || result == kStoreBusy2) {
            qvx::Sleep(1);
            continue;
        }
        // kResultBufferTooSmall is an expected answer to the size query, as no buffer was given.
        if (result != 0 && result != kResultBufferTooSmall)
            return result;
        if (needed == 0)
            return 0;
        // One character more than the store asked for, so that a terminator fits even when it
        // fills everything.
        std::u16string buffer(needed + 1, u'\0');
        uint32_t count = needed;
        result = enumPortName_(kLocal, &count, buffer.data());
        if (result == kResultBufferTooSmall || result == kStoreBusy1 || result == kStoreBusy2) {
            qvx::Sleep(1);
            continue;
        }
        if (result != 0)
            return result;
        buffer[needed] = u'\0';
        // Names follow each other, each with its own terminator, and an empty one ends the list.
        // For "COM1", 0, "LPT1", 0, 0 the names start at 0 and 5, and the loop stops at 10.
        for (size_t at = 0; at < needed && buffer[at] != u'\0';) {
            std::u16string name(buffer.c_str() + at);
            at += name.size() + 1;
            names->push_back(std::move(name));
        }
        return 0;
    }
    return kResultBusy;
}

}  // namespace svt
