/*
 * Wraps the functions of the port setup library in methods that take and return C++ strings and
 * vectors. Load must succeed before any other method is called, since the methods use the function
 * pointers it fills without testing them. Each call passes Remote() first and is repeated for a
 * while when the store is busy. Values of unknown length are fetched by asking for the size and
 * then reading, and the library's result code is returned to the caller unchanged.
 */
#include "port_setup_client.h"

#include "platform/clock.h"

namespace portsetup {

namespace {

constexpr const char16_t* kLibraryPath = u"%ProgramFiles%\\TAVON\\Sorvent\\PortSetup.DLL";
// Counts the first call too, so a call that stays busy is made ten times with nine pauses between.
constexpr int kBusyRetryCalls = 10;
constexpr int kRefetchAttempts = 10;

// Another process may hold the store for a moment; the package's callers repeat a busy call ten
// times, 1 ms apart, and so does the tool.
template <typename Call>
uint32_t WithBusyRetry(Call call) {
    // Only the busy result is repeated; success and other errors return at once. The call may run
    // several times, so it must not depend on being run once.
    uint32_t result = call();
    for (int calls = 1; calls < kBusyRetryCalls && result == kPortSetupBusy; ++calls) {
        qvx::Sleep(1);
        result = call();
    }
    return result;
}

// A size query, then the fetch; the value may grow in between, so fetch again with the new size.
template <typename Call>
uint32_t FetchCharacters(Call call, std::u16string& characters) {
    // Starts at zero to go with the null buffer. The library sets it to the number of characters
    // needed, and that number becomes the buffer size for the fetch.
    uint32_t count = 0;
    uint32_t result = WithBusyRetry([&] { return call(&count, nullptr); });
    // If the query asks for 12 characters and the value then grows to 20, the first fetch is too
    // small again and the second one uses 20. After ten attempts the "too small" result goes back
    // to the caller.
    for (int attempt = 0; attempt < kRefetchAttempts && result == kPortSetupBufferTooSmall; ++attempt) {
        characters.assign(count, u'\0');
        result = WithBusyRetry([&] { return call(&count, characters.data()); });
    }
    // The value may also have shrunk since the size was asked for, so the buffer is cut to the
    // count of the last call.
    if (result == kPortSetupOk)
        characters.resize(count);
    return result;
}

// Splits names that are each ended by a zero and stops at the first empty one: "A", zero, "BC",
// zero, zero gives "A" and "BC".
std::vector<std::u16string> SplitNameList(const std::u16string& characters) {
    std::vector<std::u16string> names;
    size_t start = 0;
    while (start < characters.size() && characters[start] != 0) {
        size_t end = characters.find(u'\0', start);
        // A last name without its zero runs to the end of the text; start then lies beyond the
        // size and the loop ends.
        if (end == std::u16string::npos)
            end = characters.size();
        names.push_back(characters.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Removes one terminating zero, which the library may count as part of the text. Left in, it would
// stay inside the string and spoil comparisons.
std::u16string WithoutZero(std::u16string characters) {
    if (!characters.empty() && characters.back() == 0)
        characters.pop_back();
    return characters;
}

// Fn is deduced from the member that is filled, so the type of that member alone decides how the
// function will be called; the cast checks nothing. A name that is not found is added to missing,
// separated by a comma.
template <typename Fn>
bool Lookup(qvx::Module module, const char* name, Fn& fn, std::string& missing) {
    fn = reinterpret_cast<Fn>(qvx::GetProcAddress(module, name));
    if (fn == nullptr)
        missing += std::string(missing.empty() ? "" : ", ") + name;
    return fn != nullptr;
}

}  // namespace

CPortSetupClient::~CPortSetupClient() {
    // The function pointers lead into this module, so they must not be used once it is freed.
    qvx::FreeLibrary(module);
}

// Fills the pointers that the other methods call. On failure error holds a message for the user
// and the object must not be used for port calls.
bool CPortSetupClient::Load(std::string& error) {
    module = qvx::LoadLibrary(kLibraryPath);
    if (module == nullptr) {
        error = "cannot load " + qvx::NativeLibraryPath(kLibraryPath) +
                " (set ProgramFiles to the folder that holds TAVON/Sorvent)";
        return false;
    }
    // The results of the lookups are not tested one by one, so that the message can name all
    // missing functions together.
    std::string missing;
    Lookup(module, "SVT_EnumPortName", enumPortName, missing);
    Lookup(module, "SVT_AddPort", addPort, missing);
    Lookup(module, "SVT_DelPort", delPort, missing);
    Lookup(module, "SVT_GetPortConfigNumber", getPortConfigNumber, missing);
    Lookup(module, "SVT_GetPortConfigString", getPortConfigString, missing);
    Lookup(module, "SVT_SetPortConfigNumber", setPortConfigNumber, missing);
    Lookup(module, "SVT_SetPortConfigString", setPortConfigString, missing);
    Lookup(module, "SVT_DelPortConfig", delPortConfig, missing);
    Lookup(module, "SVT_EnumCustomValue", enumCustomValue, missing);
    Lookup(module, "SVT_GetCustomValueNumber", getCustomValueNumber, missing);
    Lookup(module, "SVT_GetCustomValueString", getCustomValueString, missing);
    Lookup(module, "SVT_GetCustomValueBinary", getCustomValueBinary, missing);
    Lookup(module, "SVT_SetCustomValueNumber", setCustomValueNumber, missing);
    Lookup(module, "SVT_SetCustomValueString", setCustomValueString, missing);
    Lookup(module, "SVT_SetCustomValueBinary", setCustomValueBinary, missing);
    Lookup(module, "SVT_DelCustomValue", delCustomValue, missing);
    // One missing function is enough to fail, even if the command at hand would not need it. The
    // module stays loaded until the destructor runs.
    if (!missing.empty()) {
        error = "the port setup library lacks " + missing;
        return false;
    }
    return true;
}

// Here name is an output. It changes only on success, because the characters are gathered in a
// local string first.
uint32_t CPortSetupClient::AddPort(std::u16string& name) {
    std::u16string characters;
    // A too small buffer makes FetchCharacters repeat addPort itself, so the size query and the
    // fetch both go through the same function.
    uint32_t result = FetchCharacters(
        [&](uint32_t* count, char16_t* buffer) { return addPort(Remote(), count, buffer); }, characters);
    if (result == kPortSetupOk)
        name = WithoutZero(characters);
    return result;
}

// The names are replaced only on success; after an error the caller's list is as it was.
uint32_t CPortSetupClient::ListPorts(std::vector<std::u16string>& names) {
    std::u16string characters;
    uint32_t result = FetchCharacters(
        [&](uint32_t* count, char16_t* buffer) { return enumPortName(Remote(), count, buffer); }, characters);
    if (result == kPortSetupOk)
        names = SplitNameList(characters);
    return result;
}

// Needs no buffer, so the busy retry is enough. The same holds for the other methods that delete,
// set or read a number.
uint32_t CPortSetupClient::DeletePort(const std::u16string& device) {
    return WithBusyRetry([&] { return delPort(Remote(), device.c_str()); });
}

uint32_t CPortSetupClient::GetConfigNumber(const std::u16string& device, uint32_t number, uint32_t& value) {
    return WithBusyRetry([&] { return getPortConfigNumber(Remote(), device.c_str(), number, &value); });
}

// The lambda binds the device and the number, which leaves FetchCharacters the two arguments that
// change between calls.
uint32_t CPortSetupClient::GetConfigString(const std::u16string& device, uint32_t number,
                                           std::u16string& text) {
    std::u16string characters;
    uint32_t result = FetchCharacters(
        [&](uint32_t* count, char16_t* buffer) {
            return getPortConfigString(Remote(), device.c_str(), number, count, buffer);
        },
        characters);
    if (result == kPortSetupOk)
        text = WithoutZero(characters);
    return result;
}

uint32_t CPortSetupClient::SetConfigNumber(const std::u16string& device, uint32_t number, uint32_t value) {
    return WithBusyRetry([&] { return setPortConfigNumber(Remote(), device.c_str(), number, value); });
}

// No length is passed, so the text ends at its first zero character; anything behind an embedded
// zero would not be seen.
uint32_t CPortSetupClient::SetConfigString(const std::u16string& device, uint32_t number,
                                           const std::u16string& text) {
    return WithBusyRetry([&] { return setPortConfigString(Remote(), device.c_str(), number, text.c_str()); });
}

uint32_t CPortSetupClient::DeleteConfig(const std::u16string& device, uint32_t number) {
    return WithBusyRetry([&] { return delPortConfig(Remote(), device.c_str(), number); });
}

// Gives the names of the custom values of one device; the values themselves are read with the
// GetCustom methods.
uint32_t CPortSetupClient::ListCustom(const std::u16string& device, std::vector<std::u16string>& names) {
    std::u16string characters;
    uint32_t result = FetchCharacters(
        [&](uint32_t* count, char16_t* buffer) {
            return enumCustomValue(Remote(), device.c_str(), count, buffer);
        },
        characters);
    if (result == kPortSetupOk)
        names = SplitNameList(characters);
    return result;
}

uint32_t CPortSetupClient::GetCustomNumber(const std::u16string& device, const std::u16string& name,
                                           uint32_t& value) {
    return WithBusyRetry(
        [&] { return getCustomValueNumber(Remote(), device.c_str(), name.c_str(), &value); });
}

// Like GetConfigString, but the value is chosen by name and not by number.
uint32_t CPortSetupClient::GetCustomString(const std::u16string& device, const std::u16string& name,
                                           std::u16string& text) {
    std::u16string characters;
    uint32_t result = FetchCharacters(
        [&](uint32_t* count, char16_t* buffer) {
            return getCustomValueString(Remote(), device.c_str(), name.c_str(), count, buffer);
        },
        characters);
    if (result == kPortSetupOk)
        text = WithoutZero(characters);
    return result;
}

// Repeats the steps of FetchCharacters for bytes. No trailing zero is removed, because in binary
// data it belongs to the value. The caller's vector serves as the buffer, so its content means
// something only when the result is kPortSetupOk.
uint32_t CPortSetupClient::GetCustomBinary(const std::u16string& device, const std::u16string& name,
                                           std::vector<uint8_t>& bytes) {
    uint32_t size = 0;
    uint32_t result = WithBusyRetry(
        [&] { return getCustomValueBinary(Remote(), device.c_str(), name.c_str(), &size, nullptr); });
    if (result == kPortSetupOk)
        bytes.clear();  // an empty block fits the empty buffer
    // Each attempt takes the size left by the call before, so a block that has grown gets a larger
    // buffer.
    for (int attempt = 0; attempt < kRefetchAttempts && result == kPortSetupBufferTooSmall; ++attempt) {
        bytes.assign(size, 0);
        result = WithBusyRetry([&] {
            return getCustomValueBinary(Remote(), device.c_str(), name.c_str(), &size, bytes.data());
        });
    }
    // Cuts the buffer to the size last reported, in case the block became shorter after the query.
    if (result == kPortSetupOk)
        bytes.resize(size);
    return result;
}

uint32_t CPortSetupClient::SetCustomNumber(const std::u16string& device, const std::u16string& name,
                                           uint32_t value) {
    return WithBusyRetry([&] { return setCustomValueNumber(Remote(), device.c_str(), name.c_str(), value); });
}

uint32_t CPortSetupClient::SetCustomString(const std::u16string& device, const std::u16string& name,
                                           const std::u16string& text) {
    return WithBusyRetry(
        [&] { return setCustomValueString(Remote(), device.c_str(), name.c_str(), text.c_str()); });
}

// The length goes along with the data, so zero bytes inside the block are kept. For an empty
// vector the size is 0 and the data pointer may be null.
uint32_t CPortSetupClient::SetCustomBinary(const std::u16string& device, const std::u16string& name,
                                           const std::vector<uint8_t>& bytes) {
    return WithBusyRetry([&] {
        return setCustomValueBinary(Remote(), device.c_str(), name.c_str(), uint32_t(bytes.size()),
                                    bytes.data());
    });
}

// Removes one custom value of the device; DeleteConfig does the same for a numbered setting.
uint32_t CPortSetupClient::DeleteCustom(const std::u16string& device, const std::u16string& name) {
    return WithBusyRetry([&] { return delCustomValue(Remote(), device.c_str(), name.c_str()); });
}

}  // namespace portsetup
