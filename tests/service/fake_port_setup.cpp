// A programmable, in-memory stand-in for the port setup library: values are kept per remote
// address and device name; busy answers and port listing answers can be scripted.
#include <cstring>

#include "fake_control.h"
#include "quorvex/abi/portsetup.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The two-step reads and the port listing answer with this code when they put the needed size into
// the caller's count.
constexpr uint32_t kBufferTooSmall = 0x80000009u;
constexpr uint32_t kNoSuchValue = 0x20000009u;
constexpr uint32_t kInvalid = 0x80000003u;

// Created while the module loads, so it exists before the first exported call. A reset replaces
// the whole object, so a pointer fetched earlier must be fetched again afterwards.
FakePsControl* control = new FakePsControl();

// Freed when the test unloads the module, so that each load starts clean and nothing leaks.
__attribute__((destructor)) void FreeControl() {
    delete control;
    control = nullptr;
}

std::u16string Text(const char16_t* s) {
    return s != nullptr ? std::u16string(s) : std::u16string();
}

// Numbered settings share one map with custom values; the # sets them apart from custom names that
// do not begin with it. The number becomes two decimal digits, 7 giving "#07" and 42 giving "#42",
// which holds up to 99.
std::u16string ConfigKey(const char16_t* remote, const char16_t* device, uint32_t number) {
    return Text(remote) + u"|" + Text(device) + u"|#" + std::u16string(1, char16_t(u'0' + number / 10)) +
           std::u16string(1, char16_t(u'0' + number % 10));
}

// A null remote becomes an empty text, so null and u"" reach the same entry: device KVRPRT001 with
// the name "A" gives "|KVRPRT001|A" for both.
std::u16string CustomKey(const char16_t* remote, const char16_t* device, const char16_t* name) {
    return Text(remote) + u"|" + Text(device) + u"|" + Text(name);
}

// Counts the call and answers busy while busy answers are left; the lock is held by the caller.
bool Busy() {
    // Busy calls are counted too, so a test can compare the number of attempts with the number of
    // scripted answers.
    ++control->calls;
    if (control->busyAnswers == 0)
        return false;
    // With busyAnswers at 2, two calls are turned away and the third goes through.
    --control->busyAnswers;
    return true;
}

// A missing key and a value of another type get the same answer, and the caller's value is then
// left untouched.
uint32_t GetNumber(const std::u16string& key, uint32_t* value) {
    // A lookup with find does not create an entry, which operator[] would do on a mere read.
    auto it = control->values.find(key);
    if (it == control->values.end() || it->second.type != 1)
        return kNoSuchValue;
    *value = it->second.number;
    return 0;
}

// Serves both the size query and the fetch. Counts are in characters and include the closing zero:
// "abc" needs 4, so a count of 3 or a null buffer yields the too-small code with the count set to
// 4.
uint32_t GetText(const std::u16string& key, uint32_t* count, char16_t* buffer) {
    if (count == nullptr)
        return kInvalid;
    auto it = control->values.find(key);
    if (it == control->values.end() || it->second.type != 2)
        return kNoSuchValue;
    uint32_t needed = uint32_t(it->second.text.size() + 1);
    if (buffer == nullptr || *count < needed) {
        *count = needed;
        return kBufferTooSmall;
    }
    // One character more than size() may be read here because c_str() guarantees the closing zero.
    std::memcpy(buffer, it->second.text.c_str(), needed * sizeof(char16_t));
    *count = needed;
    return 0;
}

}  // namespace

FAKE_EXPORT FakePsControl* FakePs_Control() {
    return control;
}

// No other call may be running: the mutex belongs to the object that is freed here, so it cannot
// guard this exchange.
FAKE_EXPORT void FakePs_Reset() {
    FakePsControl* old = control;
    control = new FakePsControl();
    delete old;
}

// Scripted answers go before the real state of the port list. This call does not pass through
// Busy, so busy answers for it must be put into enumScript.
FAKE_EXPORT uint32_t SVT_EnumPortName(const char16_t*, uint32_t* count, char16_t* buffer) {
    std::lock_guard<std::mutex> lock(control->mutex);
    // Recorded before any check, so even a call with a null count leaves a trace, as 0xFFFFFFFF.
    control->enumCountsIn.push_back(count != nullptr ? *count : 0xFFFFFFFFu);
    if (count == nullptr)
        return kInvalid;
    // Each name is followed by a zero and the list by one more: two names of nine characters take
    // 2 * 10 + 1 = 21. Without ports the list is the single final zero.
    std::u16string list;
    for (const auto& port : control->ports)
        list += port + std::u16string(1, u'\0');
    list.push_back(u'\0');
    uint32_t capacity = *count;
    FakeEnumAnswer answer{0, uint32_t(list.size()), true};
    // One script entry is used up per call. Its result and count are returned as they stand, even
    // where they contradict the list, which is how a test plays a list that changes between calls.
    if (!control->enumScript.empty()) {
        answer = control->enumScript.front();
        control->enumScript.pop_front();
    } else if (buffer == nullptr || capacity < list.size()) {
        answer = {kBufferTooSmall, uint32_t(list.size()), false};
    }
    if (answer.withNames && buffer != nullptr) {
        // A scripted success can meet a buffer smaller than the list, so the copy is cut to the
        // caller's capacity.
        size_t n = list.size() < capacity ? list.size() : capacity;
        std::memcpy(buffer, list.data(), n * sizeof(char16_t));
        // A cut list still ends in a zero: with 21 characters and room for 15, buffer[14] is
        // overwritten. For a complete list that place already holds zero.
        if (n > 0)
            buffer[n - 1] = 0;
    }
    *count = answer.count;
    return answer.result;
}

// Keeps no state and adds nothing to the port list; the answer is the same whatever is passed in.
FAKE_EXPORT uint32_t SVT_AddPort(const char16_t*, uint32_t* count, char16_t*) {
    if (count != nullptr)
        *count = 10;
    return kBufferTooSmall;
}

FAKE_EXPORT uint32_t SVT_GetPortConfigNumber(const char16_t* remote, const char16_t* device, uint32_t number,
                                             uint32_t* value) {
    std::lock_guard<std::mutex> lock(control->mutex);
    // Busy is decided before the lookup, so a busy answer says nothing about whether the value
    // exists.
    if (Busy())
        return control->busyCode;
    return GetNumber(ConfigKey(remote, device, number), value);
}

FAKE_EXPORT uint32_t SVT_SetPortConfigNumber(const char16_t* remote, const char16_t* device, uint32_t number,
                                             uint32_t value) {
    std::lock_guard<std::mutex> lock(control->mutex);
    if (Busy())
        return control->busyCode;
    FakePsValue& v = control->values[ConfigKey(remote, device, number)];
    // Clearing the entry first drops text or bytes left from an earlier value of another type. The
    // last setter decides the type, so a number read after a string was set finds nothing.
    v = FakePsValue();
    v.type = 1;
    v.number = value;
    return 0;
}

FAKE_EXPORT uint32_t SVT_GetPortConfigString(const char16_t* remote, const char16_t* device, uint32_t number,
                                             uint32_t* count, char16_t* buffer) {
    std::lock_guard<std::mutex> lock(control->mutex);
    if (Busy())
        return control->busyCode;
    return GetText(ConfigKey(remote, device, number), count, buffer);
}

FAKE_EXPORT uint32_t SVT_SetPortConfigString(const char16_t* remote, const char16_t* device, uint32_t number,
                                             const char16_t* text) {
    std::lock_guard<std::mutex> lock(control->mutex);
    if (Busy())
        return control->busyCode;
    FakePsValue& v = control->values[ConfigKey(remote, device, number)];
    v = FakePsValue();
    v.type = 2;
    // A null text is stored as an empty string, which reads back with a count of 1.
    v.text = Text(text);
    return 0;
}

FAKE_EXPORT uint32_t SVT_GetCustomValueNumber(const char16_t* remote, const char16_t* device,
                                              const char16_t* name, uint32_t* value) {
    std::lock_guard<std::mutex> lock(control->mutex);
    // Noted before the busy check, so each attempt appears: two busy answers and a success leave
    // the name three times.
    control->accessedNames.push_back(Text(name));
    if (Busy())
        return control->busyCode;
    return GetNumber(CustomKey(remote, device, name), value);
}

FAKE_EXPORT uint32_t SVT_SetCustomValueNumber(const char16_t* remote, const char16_t* device,
                                              const char16_t* name, uint32_t value) {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->accessedNames.push_back(Text(name));
    if (Busy())
        return control->busyCode;
    FakePsValue& v = control->values[CustomKey(remote, device, name)];
    v = FakePsValue();
    v.type = 1;
    v.number = value;
    return 0;
}

FAKE_EXPORT uint32_t SVT_GetCustomValueString(const char16_t* remote, const char16_t* device,
                                              const char16_t* name, uint32_t* count, char16_t* buffer) {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->accessedNames.push_back(Text(name));
    if (Busy())
        return control->busyCode;
    return GetText(CustomKey(remote, device, name), count, buffer);
}

FAKE_EXPORT uint32_t SVT_SetCustomValueString(const char16_t* remote, const char16_t* device,
                                              const char16_t* name, const char16_t* text) {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->accessedNames.push_back(Text(name));
    if (Busy())
        return control->busyCode;
    FakePsValue& v = control->values[CustomKey(remote, device, name)];
    v = FakePsValue();
    v.type = 2;
    v.text = Text(text);
    return 0;
}

FAKE_EXPORT uint32_t SVT_GetCustomValueBinary(const char16_t* remote, const char16_t* device,
                                              const char16_t* name, uint32_t* size, void* buffer) {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->accessedNames.push_back(Text(name));
    if (Busy())
        return control->busyCode;
    // Binary values have no closing zero, so the size is the plain number of bytes and an empty
    // value needs 0.
    auto it = control->values.find(CustomKey(remote, device, name));
    if (it == control->values.end() || it->second.type != 3)
        return kNoSuchValue;
    uint32_t needed = uint32_t(it->second.bytes.size());
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return kBufferTooSmall;
    }
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (needed != 0)
        std::memcpy(buffer, it->second.bytes.data(), needed);
    *size = needed;
    return 0;
}

FAKE_EXPORT uint32_t SVT_SetCustomValueBinary(const char16_t* remote, const char16_t* device,
                                              const char16_t* name, uint32_t size, const void* data) {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->accessedNames.push_back(Text(name));
    if (Busy())
        return control->busyCode;
    FakePsValue& v = control->values[CustomKey(remote, device, name)];
    v = FakePsValue();
    v.type = 3;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // A size of 0 with null data stores an empty value, which is still found later, unlike a
    // deleted one.
    v.bytes.assign(bytes, bytes + size);
    return 0;
}

// Deleting a name that is not there succeeds as well. The call takes no busy answer and is neither
// counted nor noted in accessedNames.
FAKE_EXPORT uint32_t SVT_DelCustomValue(const char16_t* remote, const char16_t* device,
                                        const char16_t* name) {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->values.erase(CustomKey(remote, device, name));
    return 0;
}
