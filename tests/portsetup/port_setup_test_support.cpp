/*
 * Loads the port setup library once per process, resolves its entry points into one shared table
 * and gives each test a scratch store of its own. SetUp must run before the first call through the
 * table, because it puts the store's path into the environment. The port helpers then make each
 * request twice, first with a null buffer to learn the size and then with a buffer of that size.
 * TearDown clears the environment and the folder, while the library and the table stay for the
 * next test.
 */
#include "port_setup_test_support.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/loader.h"
#include "platform/wide.h"

namespace portsetup::test {

namespace {

// Fn is deduced from the field passed in, so the cast follows the field's declared type and
// nothing compares that with the real function. The flag is only ever and-ed, so one missing name
// keeps it false even when later names are found.
template <typename Fn>
void Resolve(qvx::Module module, const char* name, Fn& fn, bool& complete) {
    fn = reinterpret_cast<Fn>(qvx::GetProcAddress(module, name));
    complete = complete && fn != nullptr;
}

// The module handle is not kept or freed, since the pointers in the table have to stay valid until
// the process ends.
EntryPoints Load() {
    EntryPoints api;
    std::u16string path = qvx::Utf8ToWide(QVX_TEST_SERVICE_DIR "/PortSetup.DLL");
    qvx::Module module = qvx::LoadLibrary(path.c_str());
    // Without the library the table goes back with null pointers and complete still false, which
    // SetUp turns into a test failure.
    if (module == nullptr)
        return api;
    api.complete = true;
    Resolve(module, "SVT_EnumPortCapabilityValue", api.enumPortCapabilityValue, api.complete);
    Resolve(module, "SVT_GetPortCapabilityRange", api.getPortCapabilityRange, api.complete);
    Resolve(module, "SVT_GetPortCapabilityDefault", api.getPortCapabilityDefault, api.complete);
    Resolve(module, "SVT_EnumPortName", api.enumPortName, api.complete);
    Resolve(module, "SVT_AddPort", api.addPort, api.complete);
    Resolve(module, "SVT_DelPort", api.delPort, api.complete);
    Resolve(module, "SVT_GetPortConfigNumber", api.getPortConfigNumber, api.complete);
    Resolve(module, "SVT_GetPortConfigString", api.getPortConfigString, api.complete);
    Resolve(module, "SVT_SetPortConfigNumber", api.setPortConfigNumber, api.complete);
    Resolve(module, "SVT_SetPortConfigString", api.setPortConfigString, api.complete);
    Resolve(module, "SVT_DelPortConfig", api.delPortConfig, api.complete);
    Resolve(module, "SVT_EnumCustomValue", api.enumCustomValue, api.complete);
    Resolve(module, "SVT_GetCustomValueNumber", api.getCustomValueNumber, api.complete);
    Resolve(module, "SVT_GetCustomValueString", api.getCustomValueString, api.complete);
    Resolve(module, "SVT_GetCustomValueBinary", api.getCustomValueBinary, api.complete);
    Resolve(module, "SVT_SetCustomValueNumber", api.setCustomValueNumber, api.complete);
    Resolve(module, "SVT_SetCustomValueString", api.setCustomValueString, api.complete);
    Resolve(module, "SVT_SetCustomValueBinary", api.setCustomValueBinary, api.complete);
    Resolve(module, "SVT_DelCustomValue", api.delCustomValue, api.complete);
    Resolve(module, "SVT_BeginPortTransaction", api.beginTransaction, api.complete);
    Resolve(module, "SVT_EndPortTransaction", api.endTransaction, api.complete);
    return api;
}

}  // namespace

// The static is initialised on the first call, and the language makes threads that arrive
// meanwhile wait for it. A failed load is kept too and is not tried again.
const EntryPoints& LoadEntryPoints() {
    static const EntryPoints api = Load();
    return api;
}

// Stops at an empty name or at count, whichever comes first, so a missing final zero does not lead
// past the end. For A, 0, B, 0, 0 with count 5, start moves 0, 2, 4 and the zero at 4 ends the
// list with A and B.
std::vector<std::u16string> SplitNameList(const char16_t* characters, uint32_t count) {
    std::vector<std::u16string> names;
    uint32_t start = 0;
    while (start < count && characters[start] != 0) {
        uint32_t end = start;
        while (end < count && characters[end] != 0)
            ++end;
        names.emplace_back(characters + start, end - start);
        start = end + 1;
    }
    return names;
}

void PortStoreTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvx-portsetup-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real folder name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    // The store subfolder does not exist yet; the library has to create it along with the file.
    storePath = folder + "/store/ports.db";
    setenv("QUORVEX_PORT_STORE", storePath.c_str(), 1);
    api = &LoadEntryPoints();
    ASSERT_TRUE(api->complete) << "libPortSetup.so or one of its entry points is missing";
}

void PortStoreTest::TearDown() {
    unsetenv("QUORVEX_PORT_STORE");
    unsetenv("QUORVEX_PORT_STORE_BUSY_MS");
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(folder, ignored);
}

std::u16string PortStoreTest::AddPort(const char16_t* remote) {
    uint32_t count = 0;
    if (api->addPort(remote, &count, nullptr) != kPortSetupBufferTooSmall)
        return {};
    std::u16string name(count, u'\0');
    if (api->addPort(remote, &count, name.data()) != kPortSetupOk)
        return {};
    // The count includes the closing zero, 10 for a name of 9 characters. Going through c_str()
    // drops that zero, so the result compares equal to a plain literal.
    return std::u16string(name.c_str());
}

std::vector<std::u16string> PortStoreTest::ListPorts(const char16_t* remote) {
    uint32_t count = 0;
    if (api->enumPortName(remote, &count, nullptr) != kPortSetupBufferTooSmall)
        return {};
    std::u16string list(count, u'\0');
    if (api->enumPortName(remote, &count, list.data()) != kPortSetupOk)
        return {};
    // The second call may have changed count, so the split goes by what was really filled in.
    return SplitNameList(list.data(), count);
}

uint32_t PortStoreTest::ReadCustomNumber(const char16_t* device, const char16_t* name, uint32_t& value) {
    return api->getCustomValueNumber(nullptr, device, name, &value);
}

}  // namespace portsetup::test
