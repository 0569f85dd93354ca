// Wine builds a Windows process's environment from the Unix one, but puts its own values of the
// shell's folders (ProgramFiles and the like) over what the test set. The tests of the Windows
// build therefore pass such variables as QVX_WINE_ENV_<NAME>, and this sets <NAME> from it before
// any test runs.
#include <windows.h>

#include <string>

namespace {

const bool kEnvironmentSet = [] {
    const wchar_t kPrefix[] = L"QVX_WINE_ENV_";
    const size_t prefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr)
        return false;
    for (const wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1) {
        std::wstring text(entry);
        if (text.compare(0, prefixLength, kPrefix) != 0)
            continue;
        size_t equals = text.find(L'=', prefixLength);
        if (equals == std::wstring::npos)
            continue;
        std::wstring name = text.substr(prefixLength, equals - prefixLength);
        std::wstring value = text.substr(equals + 1);
        _wputenv_s(name.c_str(), value.c_str());
    }
    FreeEnvironmentStringsW(block);
    return true;
}();

}  // namespace
