/*
 * Gathers version numbers from the library file, the registry and an ini file, and writes them as
 * trace lines. WriteVersionReport drives the helpers in a fixed order: the library's own version
 * comes first and ends the report if it can't be read, then come both package generations, the
 * older generation's product entry and the ini file. No state is kept between calls, so each
 * report reads its sources afresh. Past the library's own version a missing source costs at most
 * its own line, and the later steps still run.
 */
#include "diag/version_report.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "platform/loader.h"
#include "platform/settings.h"
#include "platform/version.h"
#include "platform/wide.h"

namespace qvx {

const QvxChar kUninstallKey[] = u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Made up for this package: the uninstall entry of the older generation is looked up by it unless
// the installation names its own.
const QvxChar kDefaultOlderGenerationProductCode[] = u"{6D3A0F52-8E4B-4C71-9A2D-5B7E1C0F4A38}";

namespace {

const QvxChar kGeneration6Prefix[] = u"TAVON Quillon 6 for";
const QvxChar kGeneration5Prefix[] = u"TAVON Quillon 5 For";
const QvxChar kVersionValueName[] = u"DisplayVersion";
// Relative to the system directory, which ReportIniSections puts in front.
const QvxChar kIniRelativePath[] = u"spool\\drivers\\x64\\3\\QLM_Package.ini";
const QvxChar kRegistryLabel[] = u"XRN4VersionReg";
const QvxChar kIniLabel[] = u"XRN4VersionIni";
const QvxChar kQuorvexKey[] = u"SOFTWARE\\TAVON\\Quorvex";
const QvxChar kProductCodeValueName[] = u"XRN4ProductCode";

constexpr size_t kMaxRememberedPackages = 260;
constexpr size_t kIniPathCapacity = 2048 + 1;
// A DisplayVersion value is read into 260 bytes of text.
constexpr size_t kVersionTextCharacters = kMaxPath / 2 - 1;

// Both slash kinds count as separators: "C:\a/b.dll" gives "b.dll", a path without any comes back
// whole, and one ending in a separator gives an empty string. The result points into path and
// lives only as long as it.
const QvxChar* LastComponent(const QvxChar* path) {
    const QvxChar* last = path;
    for (const QvxChar* p = path; *p != 0; ++p)
        if (*p == u'\\' || *p == u'/')
            last = p + 1;
    return last;
}

bool ReadDisplayVersion(const std::u16string& keyPath, std::u16string* version) {
    if (!RegReadString(keyPath.c_str(), kVersionValueName, version))
        return false;
    // A longer value is cut and still reported; with kMaxPath at 260 the limit is 129 characters.
    // An empty value also counts as read.
    if (version->size() > kVersionTextCharacters)
        version->resize(kVersionTextCharacters);
    return true;
}

// Writes the library's own file version. False when the report stops after the missing-version
// line.
bool ReportLibraryVersion(const QvxChar* path) {
    const QvxChar* name = LastComponent(path);
    uint32_t size = GetFileVersionInfoSize(path);
    if (size == 0) {
        WriteTrace(kTraceCategorySpooler, u"%-22s: no version info", name);
        return false;
    }
    // The non-throwing new turns a failed allocation into a trace line instead of an exception
    // that would fail the whole Open.
    std::unique_ptr<uint8_t[]> info(new (std::nothrow) uint8_t[size]);
    if (info == nullptr) {
        WriteTrace(kTraceCategorySpooler, u"--,,,%-22s: no version info", name);
        return false;
    }
    uint16_t parts[4] = {};
    bool valid = GetFileVersionInfo(path, size, info.get()) && QueryFileVersion(info.get(), size, parts);
    info.reset();
    if (!valid) {
        WriteTrace(kTraceCategorySpooler, u"--,,,%-22s: no version value", name);
        return false;
    }
    WriteTrace(kTraceCategoryLibrary, u"--,,,%-22s: %d.%d.%d.%d", name, int(parts[0]), int(parts[1]),
               int(parts[2]), int(parts[3]));
    return true;
}

// Works in two passes: first it collects the full key paths of matching subkeys, then it reads a
// version from each. If the enumeration fails, no line is written.
void ReportDriverPackages(const QvxChar* uninstallKey, const QvxChar* prefix) {
    std::vector<std::u16string> subkeys;
    if (!RegEnumSubkeys(uninstallKey, &subkeys))
        return;
    std::vector<std::u16string> paths;
    for (const std::u16string& subkey : subkeys) {
        // Only matches count towards the limit, and each call has its own; matches beyond it are
        // dropped without a trace line.
        if (paths.size() >= kMaxRememberedPackages)
            break;
        if (WideFind(subkey.c_str(), prefix) != nullptr)
            paths.push_back(std::u16string(uninstallKey) + u"\\" + subkey);
    }
    for (const std::u16string& path : paths) {
        // Finds the prefix again in the full path, so the traced name starts there and leaves out
        // the key path. It can't be null, as only subkeys containing the prefix were collected.
        const QvxChar* displayName = WideFind(path.c_str(), prefix);
        std::u16string version;
        if (ReadDisplayVersion(path, &version))
            WriteTrace(kTraceCategoryLibrary, u"--,,,%-22s: %s", displayName, version.c_str());
        else
            WriteTrace(kTraceCategoryLibrary, u"%-22s: no version info", displayName);
    }
}

void ReportOlderGeneration() {
    std::u16string productCode;
    // An empty registry value is treated like an absent one; otherwise the path below would end in
    // a bare backslash and name no product.
    if (!RegReadString(kQuorvexKey, kProductCodeValueName, &productCode) || productCode.empty())
        productCode = kDefaultOlderGenerationProductCode;
    std::u16string version;
    if (ReadDisplayVersion(std::u16string(kUninstallKey) + u"\\" + productCode, &version))
        WriteTrace(kTraceCategoryLibrary, u"--,,,%-22s: %s", kRegistryLabel, version.c_str());
    else
        WriteTrace(kTraceCategoryLibrary, u"%-22s: no version info", kRegistryLabel);
}

void ReportIniSections() {
    QvxChar iniPath[kIniPathCapacity] = {};
    if (!GetSystemDirectory(iniPath, kIniPathCapacity))
        return;
    // A path that does not fit whole is not read (an exact fit does).
    if (WideLength(iniPath) + 1 + WideLength(kIniRelativePath) >= kIniPathCapacity)
        return;
    // The directory comes without a trailing backslash. The relative path has 35 characters, so a
    // directory of up to 2012 still fits: 2012 + 1 + 35 = 2048, plus the zero.
    WideAppend(iniPath, kIniPathCapacity, u"\\");
    WideAppend(iniPath, kIniPathCapacity, kIniRelativePath);
    QvxChar sections[kMaxPath] = {};
    GetPrivateProfileSectionNames(sections, kMaxPath, iniPath);
    // The names come back separated by zeros, so %s stops after the first. The zeroed buffer
    // prints as empty text when there are no sections.
    WriteTrace(kTraceCategoryLibrary, u"--,,,%-22s: %s", kIniLabel, sections);
}

}  // namespace

void WriteVersionReport(const void* moduleAnchor, bool anyHandleOpen) {
    QvxChar path[kMaxPath] = {};
    if (moduleAnchor == nullptr || GetModuleFileName(moduleAnchor, path, kMaxPath) == 0)
        return;
    if (!ReportLibraryVersion(path))
        return;
    // The caller must take this snapshot before acquiring its own dispatcher use, or the package
    // part would never run.
    if (anyHandleOpen)
        return;
    ReportDriverPackages(kUninstallKey, kGeneration6Prefix);
    ReportDriverPackages(kUninstallKey, kGeneration5Prefix);
    ReportOlderGeneration();
    ReportIniSections();
}

}  // namespace qvx
