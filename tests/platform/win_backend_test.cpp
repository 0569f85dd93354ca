// The Windows backend against the real system (under Wine in ./run test): the registry, ini
// files, module paths and version resources, the spooler, and threads (their forced end, their
// exceptions).
#include "platform/win/win32.h"  // windows.h without its macros that shadow the platform names

#include <winspool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/loader.h"
#include "platform/settings.h"
#include "platform/spooler.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/version.h"
#include "platform/wide.h"

namespace qvx {
namespace {

// QvxChar and wchar_t both hold 16-bit units on Windows, so the cast shows the same text to the
// system without converting it. The result points into s and is valid only as long as s is.
const wchar_t* W(const QvxChar* s) {
    return reinterpret_cast<const wchar_t*>(s);
}

// A key of its own below HKLM\SOFTWARE, removed with everything in it at the end.
class RegistryKey : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps two runs of the tests at the same time from sharing a key.
        path_ = u"SOFTWARE\\QuorvexTest\\" + Utf8ToWide(std::to_string(::GetCurrentProcessId()));
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(path_.c_str()), 0, nullptr, 0,
                                  KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // This runs even when an assertion in SetUp stopped it. The parent key QuorvexTest stays,
        // since another run may have its own key there.
        RegCloseKey(key_);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, W(path_.c_str()));
    }
    void SetDword(const wchar_t* name, DWORD value) {
        ASSERT_EQ(
            RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
    }
    // The bytes of text with or without its terminating zero, as writers of the registry do both.
    void SetString(const wchar_t* name, const std::wstring& text, bool withZero, DWORD type = REG_SZ) {
        // The registry counts bytes, not characters: "no zero" is stored as 14 bytes, and would
        // take 16 with its terminating zero.
        DWORD bytes = DWORD((text.size() + (withZero ? 1 : 0)) * sizeof(wchar_t));
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), bytes),
                  ERROR_SUCCESS);
    }
    void AddSubkey(const wchar_t* name) {
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
                  ERROR_SUCCESS);
        // The subkey stays in the registry after its handle is closed; only its name matters to
        // the enumeration.
        RegCloseKey(sub);
    }
    std::u16string path_;
    HKEY key_ = nullptr;
};

TEST_F(RegistryKey, ReadsNumbersAndTextsOfTheirOwnTypeOnly) {
    // The top bit is set, so a value that went through a signed or narrower type on the way would
    // not compare equal.
    SetDword(L"Number", 0x80000001u);
    SetString(L"Text", L"Quorvex 1.2", true);
    SetString(L"Unterminated", L"no zero", false);
    // The expected text below still has its percent signs: the value is accepted like a plain text
    // and handed back unexpanded.
    SetString(L"Expandable", L"%ProgramFiles%", true, REG_EXPAND_SZ);
    // The empty name stands for the default value of the key.
    SetString(L"", L"default value", true);
    SetString(L"Empty", L"", true);

    uint32_t number = 0;
    EXPECT_TRUE(RegReadDword(path_.c_str(), u"Number", &number));
    EXPECT_EQ(number, 0x80000001u);
    std::u16string text;
    const struct {
        const QvxChar* name;
        const QvxChar* expected;
    } texts[] = {{u"Text", u"Quorvex 1.2"},
                 {u"Unterminated", u"no zero"},
                 {u"Expandable", u"%ProgramFiles%"},
                 {u"", u"default value"},
                 {u"Empty", u""}};
    for (const auto& t : texts) {
        // Refilled for each case, so that a call that returns true without writing its result is
        // noticed. This matters most for "Empty", where a cleared string would hide it.
        text = u"stale";
        EXPECT_TRUE(RegReadString(path_.c_str(), t.name, &text)) << WideToUtf8(t.name);
        EXPECT_EQ(text, t.expected) << WideToUtf8(t.name);
    }
    // A value of the other type reads as missing, as does a missing one.
    EXPECT_FALSE(RegReadDword(path_.c_str(), u"Text", &number));
    EXPECT_FALSE(RegReadString(path_.c_str(), u"Number", &text));
    EXPECT_FALSE(RegReadDword(path_.c_str(), u"Missing", &number));
    EXPECT_FALSE(RegReadString((path_ + u"\\NoSuchKey").c_str(), u"Text", &text));
}

TEST_F(RegistryKey, EnumeratesSubkeysInNameOrder) {
    // Created out of order on purpose. The expected order puts the letters before the braces, as
    // '{' (0x7B) comes after 'z' (0x7A).
    for (const wchar_t* name : {L"{B-product}", L"Alpha", L"{A-product}", L"zeta"})
        AddSubkey(name);
    // A value beside the subkeys must not turn up among their names.
    SetDword(L"NotAKey", 1);
    std::vector<std::u16string> names;
    ASSERT_TRUE(RegEnumSubkeys(path_.c_str(), &names));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"zeta", u"{A-product}", u"{B-product}"}));
    EXPECT_TRUE(RegKeyExists((path_ + u"\\Alpha").c_str()));
    EXPECT_FALSE(RegKeyExists((path_ + u"\\Beta").c_str()));
    EXPECT_FALSE(RegEnumSubkeys((path_ + u"\\Beta").c_str(), &names));
}

// An ini file in a scratch folder of its own.
std::u16string WriteIni(const char* name, const char* text) {
    wchar_t temp[MAX_PATH];
    // The path from the system ends in a backslash, so the name is appended directly.
    GetTempPathW(MAX_PATH, temp);
    std::u16string path = std::u16string(reinterpret_cast<const QvxChar*>(temp)) + Utf8ToWide(name);
    // Binary mode writes the \r\n of the text as they stand; text mode would turn each into
    // \r\r\n.
    FILE* file = _wfopen(W(path.c_str()), L"wb");
    if (file != nullptr) {
        fputs(text, file);
        fclose(file);
    }
    // The path is returned even when the file could not be opened; the test then fails on the
    // section names it reads. The caller deletes the file.
    return path;
}

TEST(IniFile, SectionNamesEachWithItsZeroAndCutToTheBuffer) {
    std::u16string ini = WriteIni("qvx_sections.ini",
                                  "[Quorvex]\r\nVersion=1\r\n; comment\r\n[Sorvent]\r\nx=y\r\n[Tools]\r\n");
    QvxChar names[64];
    uint32_t used = GetPrivateProfileSectionNames(names, 64, ini.c_str());
    // The count includes the zero of each name but not the one that ends the list: 8 for Quorvex,
    // 8 for Sorvent and 6 for Tools make 22. Both strings are built with a length, since a plain
    // literal would stop at its first zero.
    EXPECT_EQ(std::u16string(names, used), std::u16string(u"Quorvex\0Sorvent\0Tools\0", 22));
    EXPECT_EQ(names[used], 0);
    // Too small: what fits, still ending in two zeros.
    QvxChar small[10];
    // Quorvex and its zero take 8 of the 10 places, which leaves too little for Sorvent as a
    // whole. The check that used is below 10 comes first because used then serves as an index.
    used = GetPrivateProfileSectionNames(small, 10, ini.c_str());
    ASSERT_LT(used, 10u);
    EXPECT_EQ(std::u16string(small, 7), u"Quorvex");
    EXPECT_EQ(small[used], 0);
    EXPECT_EQ(GetPrivateProfileSectionNames(names, 64, u"C:\\no\\such\\file.ini"), 0u);
    // names still held the sections of the first call, so this shows that a missing file empties
    // the buffer as well.
    EXPECT_EQ(names[0], 0);
    DeleteFileW(W(ini.c_str()));
}

TEST(Modules, LoadsFromTheServiceFolderAndNamesTheirFiles) {
    QvxChar folder[kMaxPath];
    ASSERT_TRUE(GetProgramFilesFolder(folder, kMaxPath));
    EXPECT_EQ(WideToUtf8(folder), GetEnvironment("ProgramFiles"));
    // The variable is part of the path that is passed in, so the load succeeds only if LoadLibrary
    // expands it.
    Module sink = LoadLibrary(u"%ProgramFiles%\\TAVON\\Sorvent\\TraceSinkLibrary.dll");
    ASSERT_NE(sink, nullptr);
    void* log = GetProcAddress(sink, "TSLog_Log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(GetProcAddress(sink, "NoSuchEntry"), nullptr);
    QvxChar path[kMaxPath];
    // The module is found from an address inside it, here that of an exported function, not from
    // its handle.
    ASSERT_GT(GetModuleFileName(log, path, kMaxPath), 0u);
    std::string file = WideToUtf8(path);
    EXPECT_NE(file.find("TraceSinkLibrary.dll"), std::string::npos) << file;
    QvxChar cut[8];
    // A cut path is reported by a result equal to the buffer size: 7 characters and the
    // terminating zero fill the 8 places.
    EXPECT_EQ(GetModuleFileName(log, cut, 8), 8u);
    EXPECT_EQ(cut[7], 0);
    FreeLibrary(sink);
    EXPECT_EQ(LoadLibrary(u"%ProgramFiles%\\TAVON\\Sorvent\\NoSuchLibrary.DLL"), nullptr);
}

bool SinkLoaded() {
    // GetModuleHandleW takes no reference, so asking does not itself keep the DLL loaded.
    return GetModuleHandleW(L"TraceSinkLibrary.dll") != nullptr;
}

int gInMainProgram = 0;

// A pin is a reference of its own: the DLL stays when its loader lets go, and goes with the pin.
// The program itself and addresses in no module need none.
TEST(Modules, APinKeepsTheModuleOfAnAddressLoaded) {
    // A reference left over from an earlier test would keep the DLL loaded to the end and make the
    // last check on it fail.
    ASSERT_FALSE(SinkLoaded());
    Module sink = LoadLibrary(u"%ProgramFiles%\\TAVON\\Sorvent\\TraceSinkLibrary.dll");
    ASSERT_NE(sink, nullptr);
    void* inModule = GetProcAddress(sink, "TSLog_Log");
    ASSERT_NE(inModule, nullptr);
    // The pin has to be taken while the first reference is still held: after the unload the
    // address would belong to no module.
    Module pin = PinModuleOf(inModule);
    ASSERT_NE(pin, nullptr);
    // From here the pin is the only reference the test holds, so the next two checks depend on it
    // alone.
    FreeLibrary(sink);
    EXPECT_TRUE(SinkLoaded());
    FreeLibrary(pin);
    EXPECT_FALSE(SinkLoaded());

    int onTheStack = 0;
    const struct {
        const char* what;
        const void* address;
    } unpinned[] = {{"null", nullptr}, {"program", &gInMainProgram}, {"stack", &onTheStack}};
    for (const auto& each : unpinned)
        EXPECT_EQ(PinModuleOf(each.address), nullptr) << each.what;
}

TEST(VersionResource, TheLibraryCarriesTheProjectVersion) {
    std::u16string dll = Utf8ToWide(QVX_TEST_LIB_DIR "/Quorvex.dll");
    uint32_t size = GetFileVersionInfoSize(dll.c_str());
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfo(dll.c_str(), size, info.data()));
    uint16_t parts[4] = {};
    ASSERT_TRUE(QueryFileVersion(info.data(), size, parts));
    // The macro expands to the initializers of the array, the parts of the version separated by
    // commas.
    const uint16_t expected[4] = {QVX_TEST_VERSION_PARTS};
    EXPECT_EQ(std::vector<uint16_t>(parts, parts + 4), std::vector<uint16_t>(expected, expected + 4));
    // The test itself has no version resource; garbage is no version.
    QvxChar self[kMaxPath];
    // The address of a function linked into the test leads to the file of the test program.
    ASSERT_GT(GetModuleFileName(reinterpret_cast<const void*>(&GetFileVersionInfoSize), self, kMaxPath), 0u);
    EXPECT_EQ(GetFileVersionInfoSize(self), 0u);
    std::vector<uint8_t> garbage(256, 0x5A);
    EXPECT_FALSE(QueryFileVersion(garbage.data(), uint32_t(garbage.size()), parts));
}

// The system's view of a thread: true once it has really ended.
bool SystemThreadEnded(uint32_t id) {
    // An id that can no longer be opened counts as ended. The calls with a leading :: are the
    // system's own; the platform layer's wait would report an abandoned thread as ended while it
    // still runs.
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
    if (thread == nullptr)
        return true;
    // A timeout of 0 only asks for the state and does not wait.
    bool ended = ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    return ended;
}

// It lives on the stack of the test while the thread uses it, so a test must see the thread really
// end before it returns.
struct ParkedRun {
    Handle release;
    Handle entered;
    std::atomic<bool> returned{false};
};

uint32_t WaitsForRelease(void* p) {
    auto* run = static_cast<ParkedRun*>(p);
    // Set before the wait, so that the test forces the end only once the thread is running this
    // function.
    SetEvent(run->entered);
    WaitForSingleObject(run->release, kInfinite);
    // Reached only if the thread survives its forced end and goes on after the wait.
    run->returned = true;
    return 0;
}

// A thread that sits in a wait is abandoned, not ended by the system: it comes back when its wait
// ends and runs its function to the end, and its handle keeps the forced exit code.
TEST(ForcedEnd, AThreadInAWaitIsAbandonedAndReturnsWhenItsWaitEnds) {
    ParkedRun run{qvx::CreateEvent(), qvx::CreateEvent()};
    uint32_t id = 0;
    Handle thread = BeginThread(WaitsForRelease, &run, &id);
    ASSERT_NE(thread, kNullHandle);
    ASSERT_EQ(WaitForSingleObject(run.entered, 5000), kWaitObject0);
    ASSERT_TRUE(TerminateThread(thread, kForcedEndExitCode));
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, kForcedEndExitCode);
    // The handle is signaled at once although the thread still sits in its wait; the system's view
    // two lines below shows the difference.
    EXPECT_EQ(WaitForSingleObject(thread, 0), kWaitObject0);
    EXPECT_EQ(AbandonedThreadCount(), 1u);
    EXPECT_FALSE(SystemThreadEnded(id));
    EXPECT_FALSE(TerminateThread(thread, 1));  // already ended, as far as its handle tells
    SetEvent(run.release);
    HANDLE system = OpenThread(SYNCHRONIZE, FALSE, id);
    ASSERT_NE(system, nullptr);
    // The wait is on the system's thread, since the platform handle has been signaled since the
    // forced end and would prove nothing. After it, nothing uses run any more.
    EXPECT_EQ(::WaitForSingleObject(system, 5000), WAIT_OBJECT_0);
    ::CloseHandle(system);
    EXPECT_TRUE(run.returned.load());
    EXPECT_EQ(AbandonedThreadCount(), 0u);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // The 0 that the function returned in the end has not replaced the forced code.
    EXPECT_EQ(code, kForcedEndExitCode);
    CloseHandle(thread);
    CloseHandle(run.release);
    CloseHandle(run.entered);
}

// The thread is released by a flag rather than an event, because it must not be in a wait when its
// end is forced.
struct BusyRun {
    Handle entered;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

uint32_t SpinsUntilReleased(void* p) {
    auto* run = static_cast<BusyRun*>(p);
    SetEvent(run->entered);
    // The body is empty on purpose: the thread makes no call that could count as a wait. The
    // atomic load makes each round look at the flag afresh.
    while (!run->release.load()) {
    }
    run->finished = true;
    // This code must not show up in the handle, which keeps the one given to TerminateThread.
    return 7;
}

TEST(ForcedEnd, AThreadOutsideAWaitIsAbandonedAndRunsToItsEnd) {
    BusyRun run{qvx::CreateEvent()};
    uint32_t id = 0;
    Handle thread = BeginThread(SpinsUntilReleased, &run, &id);
    ASSERT_NE(thread, kNullHandle);
    ASSERT_EQ(WaitForSingleObject(run.entered, 5000), kWaitObject0);
    ASSERT_TRUE(TerminateThread(thread, kForcedEndExitCode));
    EXPECT_EQ(AbandonedThreadCount(), 1u);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, kForcedEndExitCode);
    EXPECT_EQ(WaitForSingleObject(thread, 0), kWaitObject0);
    EXPECT_FALSE(SystemThreadEnded(id));
    run.release = true;
    HANDLE system = OpenThread(SYNCHRONIZE, FALSE, id);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(::WaitForSingleObject(system, 5000), WAIT_OBJECT_0);
    ::CloseHandle(system);
    EXPECT_TRUE(run.finished.load());
    EXPECT_EQ(AbandonedThreadCount(), 0u);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, kForcedEndExitCode);  // the forced code stays
    CloseHandle(thread);
    CloseHandle(run.entered);
}

// Unlike SystemThreadEnded, this gives the thread up to 5 seconds to end, and returns false if it
// is still running then.
bool WaitSystemThreadEnded(uint32_t id) {
    HANDLE system = OpenThread(SYNCHRONIZE, FALSE, id);
    if (system == nullptr)
        return true;
    const bool ended = ::WaitForSingleObject(system, 5000) == WAIT_OBJECT_0;
    ::CloseHandle(system);
    return ended;
}

// A library let go while abandoned threads run stays loaded (any of them may be inside it) until
// the last of them has returned; that thread unloads it.
TEST(ForcedEnd, AnUnloadWaitsForTheLastAbandonedThreadToReturn) {
    ASSERT_FALSE(SinkLoaded());
    // Each thread has events of its own, so the test can let them return one at a time.
    ParkedRun runs[2] = {{qvx::CreateEvent(), qvx::CreateEvent()}, {qvx::CreateEvent(), qvx::CreateEvent()}};
    Handle threads[2] = {};
    uint32_t ids[2] = {};
    for (int i = 0; i < 2; ++i) {
        threads[i] = BeginThread(WaitsForRelease, &runs[i], &ids[i]);
        ASSERT_NE(threads[i], kNullHandle);
        ASSERT_EQ(WaitForSingleObject(runs[i].entered, 5000), kWaitObject0);
        // Both threads are abandoned before the library is loaded and never enter it. They hold
        // back the unload all the same, so what counts is that abandoned threads exist, not where
        // they run.
        ASSERT_TRUE(TerminateThread(threads[i], kForcedEndExitCode));
    }
    ASSERT_EQ(AbandonedThreadCount(), 2u);
    Module sink = LoadLibrary(u"%ProgramFiles%\\TAVON\\Sorvent\\TraceSinkLibrary.dll");
    ASSERT_NE(sink, nullptr);
    FreeLibrary(sink);
    EXPECT_TRUE(SinkLoaded()) << "unloaded while abandoned threads run";

    SetEvent(runs[0].release);
    // The count and the library are looked at only after the system reports the thread as ended,
    // because the thread does its share of the work on its way out.
    ASSERT_TRUE(WaitSystemThreadEnded(ids[0]));
    EXPECT_EQ(AbandonedThreadCount(), 1u);
    EXPECT_TRUE(SinkLoaded()) << "unloaded before the last abandoned thread returned";

    SetEvent(runs[1].release);
    ASSERT_TRUE(WaitSystemThreadEnded(ids[1]));
    EXPECT_EQ(AbandonedThreadCount(), 0u);
    // No call of the test comes between the return of the last thread and this check: the unload
    // put off by FreeLibrary has been made up for by then.
    EXPECT_FALSE(SinkLoaded());
    for (int i = 0; i < 2; ++i) {
        CloseHandle(threads[i]);
        CloseHandle(runs[i].release);
        CloseHandle(runs[i].entered);
    }
}

uint32_t ReturnsItsArgument(void* p) {
    // The detour through uintptr_t is needed because a 64-bit pointer does not convert directly to
    // 32 bits. The low half is kept, so 42 comes back as 42.
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

TEST(Threads, ExitCodeAndIdAndAClosedHandle) {
    uint32_t id = 0;
    Handle thread = BeginThread(ReturnsItsArgument, reinterpret_cast<void*>(uintptr_t(42)), &id);
    ASSERT_NE(thread, kNullHandle);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    // A thread that ended by itself cannot be ended again, and its exit code stays its own.
    EXPECT_FALSE(TerminateThread(thread, 1));
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(GetExitCodeThread(thread, &code));
    // Read right after the failed call, before another call can change the last error.
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

// A queue of the system's spooler (Wine's PostScript driver, its FILE: port) with a ModelName
// printer data, removed at the end.
class SpoolerQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        DRIVER_INFO_3W driver = {};
        driver.cVersion = 3;
        driver.pName = const_cast<wchar_t*>(L"Wine PostScript Driver");
        driver.pEnvironment = const_cast<wchar_t*>(L"Windows x64");
        driver.pDriverPath = const_cast<wchar_t*>(L"wineps.drv");
        driver.pDataFile = const_cast<wchar_t*>(L"generic.ppd");
        driver.pConfigFile = const_cast<wchar_t*>(L"wineps.drv");
        // The result is not tested here; without a usable driver AddPrinterW returns null and the
        // assertion below reports the error.
        AddPrinterDriverExW(nullptr, 3, reinterpret_cast<BYTE*>(&driver), APD_COPY_NEW_FILES);
        name_ = L"QVX Test Queue " + std::to_wstring(::GetCurrentProcessId());
        PRINTER_INFO_2W info = {};
        info.pPrinterName = const_cast<wchar_t*>(name_.c_str());
        info.pPortName = const_cast<wchar_t*>(L"FILE:");
        info.pDriverName = driver.pName;
        info.pPrintProcessor = const_cast<wchar_t*>(L"WinPrint");
        info.pDatatype = const_cast<wchar_t*>(L"RAW");
        printer_ = AddPrinterW(nullptr, 2, reinterpret_cast<BYTE*>(&info));
        ASSERT_NE(printer_, nullptr) << "no queue: error " << ::GetLastError();
        wchar_t model[] = L"QK-R30";
        // The size is in bytes and includes the terminating zero: 7 characters make 14 bytes.
        ASSERT_EQ(SetPrinterDataW(printer_, const_cast<wchar_t*>(L"ModelName"), REG_SZ,
                                  reinterpret_cast<BYTE*>(model), sizeof model),
                  DWORD(ERROR_SUCCESS));
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at an assertion, and there may be no queue then.
        if (printer_ != nullptr) {
            // Deleting needs the open handle, so it comes before the close.
            DeletePrinter(printer_);
            ClosePrinter(printer_);
        }
    }
    // Copied unit by unit, which is exact because both character types have 16 bits here.
    std::u16string Name() const { return std::u16string(name_.begin(), name_.end()); }
    std::wstring name_;
    HANDLE printer_ = nullptr;
};

TEST_F(SpoolerQueue, QueuesWithTheirPortDriverAndModelName) {
    std::vector<PrinterQueueInfo> queues;
    ASSERT_TRUE(EnumPrinterQueues(&queues));
    const PrinterQueueInfo* found = nullptr;
    // The system may have other queues, so the test looks for its own by name. found points into
    // queues, which must not change after this.
    for (const PrinterQueueInfo& q : queues) {
        if (q.name == Name())
            found = &q;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->portName, u"FILE:");
    EXPECT_EQ(found->driverName, u"Wine PostScript Driver");
    std::u16string value = u"stale";
    EXPECT_TRUE(GetPrinterQueueData(Name().c_str(), u"ModelName", &value));
    EXPECT_EQ(value, u"QK-R30");
    EXPECT_FALSE(GetPrinterQueueData(Name().c_str(), u"NoSuchValue", &value));
    EXPECT_FALSE(GetPrinterQueueData(u"No Such Queue", u"ModelName", &value));
}

std::atomic<uint32_t> hookHeard{0};

uint32_t RunsOutOfMemory(void*) {
    throw std::bad_alloc();
}

uint32_t ThrowsSomethingElse(void*) {
    // An int has no base class in common with the standard exceptions, so only a handler for
    // everything catches it.
    throw 42;
}

TEST(Threads, AnExceptionEndsOnlyItsThreadWithAnExitCode) {
    // A lambda without captures can serve as a plain function pointer, which is why hookHeard
    // stands outside the test.
    SetThreadExceptionHook([](uint32_t code) { hookHeard = code; });
    const struct {
        ThreadProc proc;
        uint32_t code;
    } cases[] = {{RunsOutOfMemory, kExitCodeOutOfMemory}, {ThrowsSomethingElse, kExitCodeException}};
    for (const auto& c : cases) {
        // Cleared for each case, so the code of the case before cannot pass for this one's.
        hookHeard = 0;
        Handle thread = BeginThread(c.proc, nullptr);
        ASSERT_NE(thread, kNullHandle);
        ASSERT_EQ(WaitForSingleObject(thread, 5000), kWaitObject0);
        uint32_t code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, c.code);
        // Checked right after the wait, so the hook must have run before the handle is signaled.
        EXPECT_EQ(hookHeard.load(), c.code);
        CloseHandle(thread);
    }
    // Removed so that threads of later tests do not report to this hook.
    SetThreadExceptionHook(nullptr);
}

}  // namespace
}  // namespace qvx
