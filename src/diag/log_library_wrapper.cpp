/*
 * Binds the trace sink library at run time and passes finished lines to it. The constructor builds
 * the path below the program files folder and calls Load, which keeps the module only if all four
 * entry points are found. Emit then wraps each line in an initialize and a terminate call. A
 * missing sink is no error: the pointers stay null and Emit returns without doing anything.
 */
#include "diag/log_library_wrapper.h"

#include "platform/wide.h"

namespace qvx {

CLogLibraryWrapper::CLogLibraryWrapper() {
    QvxChar path[kMaxPath] = {0};
    if (!GetProgramFilesFolder(path, kMaxPath))
        return;
    WideAppend(path, kMaxPath, u"\\TAVON\\Sorvent\\");
    WideAppend(path, kMaxPath, u"TraceSinkLibrary.dll");
    Load(path);
}

CLogLibraryWrapper::~CLogLibraryWrapper() {
    Unload();
}

// Releases an earlier sink first, so a failed call leaves tracing off even if a sink was bound
// before.
bool CLogLibraryWrapper::Load(const QvxChar* packagePath) {
    Unload();
    Module module = LoadLibrary(packagePath);
    if (module == nullptr)
        return false;
    auto initialize = reinterpret_cast<InitializeFn>(GetProcAddress(module, "TSLog_Initialize"));
    auto terminate = reinterpret_cast<TerminateFn>(GetProcAddress(module, "TSLog_Terminate"));
    auto log = reinterpret_cast<LogFn>(GetProcAddress(module, "TSLog_Log"));
    auto logData = reinterpret_cast<LogDataFn>(GetProcAddress(module, "TSLog_LogData"));
    // All or nothing: the members are assigned only after this test, so a partly bound sink never
    // shows in them.
    if (initialize == nullptr || terminate == nullptr || log == nullptr || logData == nullptr) {
        FreeLibrary(module);
        return false;
    }
    module_ = module;
    initialize_ = initialize;
    terminate_ = terminate;
    log_ = log;
    logData_ = logData;
    loaded_ = 1;
    return true;
}

void CLogLibraryWrapper::Unload() {
    if (loaded_ != 1)
        return;
    initialize_ = nullptr;
    terminate_ = nullptr;
    log_ = nullptr;
    logData_ = nullptr;
    FreeLibrary(module_);
    module_ = nullptr;
    loaded_ = 0;
}

// Category 6 gives "HXQ"; a number that is not in the table, such as 7, gives "XRN".
const QvxChar* CLogLibraryWrapper::TagFor(uint32_t category) {
    struct Row {
        uint32_t category;
        const QvxChar* tag;
    };
    static const Row kRows[] = {{0, u"!!!"}, {1, u"API"}, {2, u"PRT"}, {3, u"CLI"},
                                {4, u"SRV"}, {5, u"SPL"}, {6, u"HXQ"}, {999, u"---"}};
    for (const Row& row : kRows) {
        if (row.category == category)
            return row.tag;
    }
    return u"XRN";
}

void CLogLibraryWrapper::Emit(uint32_t category, const QvxChar* line) const {
    InitializeFn initialize = initialize_;
    LogFn log = log_;
    TerminateFn terminate = terminate_;
    if (initialize == nullptr || log == nullptr || terminate == nullptr)
        return;
    // When the sink refuses to initialize, the line is dropped and terminate is not called either.
    if (initialize() != 0)
        return;
    log(TagFor(category), line);
    terminate();
}

// Constructed with the static objects of the library, so the binding exists before any export.
static CLogLibraryWrapper logLibrary;

CLogLibraryWrapper& CLogLibraryWrapper::Instance() {
    return logLibrary;
}

}  // namespace qvx
