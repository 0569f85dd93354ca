// The binding of the trace sink library. One instance per process, constructed with the static
// objects (before any export can run): tracing is on exactly when the sink and all four of its
// entry points were found.
#pragma once

#include <cstdint>

#include "platform/loader.h"
#include "platform/types.h"
#include "quorvex/abi/tracesink.h"

namespace qvx {

class CLogLibraryWrapper {
  public:
    using InitializeFn = TSLogInitializeFn;
    using TerminateFn = TSLogTerminateFn;
    using LogFn = TSLogLogFn;
    using LogDataFn = TSLogLogDataFn;

    CLogLibraryWrapper();
    virtual ~CLogLibraryWrapper();
    CLogLibraryWrapper(const CLogLibraryWrapper&) = delete;
    CLogLibraryWrapper& operator=(const CLogLibraryWrapper&) = delete;

    // Binds the sink at a package path; false (and tracing off) when it or an entry point is
    // missing. Used by the constructor; tests call it to bind another sink.
    bool Load(const QvxChar* packagePath);
    void Unload();
    // Hands one finished line to the sink: Initialize, Log, Terminate.
    void Emit(uint32_t category, const QvxChar* line) const;
    bool IsOn() const { return loaded_ == 1; }

    static CLogLibraryWrapper& Instance();
    static const QvxChar* TagFor(uint32_t category);

  private:
    int32_t loaded_ = 0;
    Module module_ = nullptr;
    InitializeFn initialize_ = nullptr;
    TerminateFn terminate_ = nullptr;
    LogFn log_ = nullptr;
    LogDataFn logData_ = nullptr;
};

}  // namespace qvx
