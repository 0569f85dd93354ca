// Trace sinks that misbehave in one way each; they count the calls they get.
#include <cstdint>

#include "quorvex/abi/tracesink.h"

#if defined(_WIN32)
#define SINK_EXPORT extern "C" __declspec(dllexport)
#else
#define SINK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

static int calls = 0;

SINK_EXPORT int32_t TSLog_Initialize() {
    ++calls;
#ifdef SINK_REFUSING
    return 1;
#else
    return 0;
#endif
}
SINK_EXPORT int32_t TSLog_Terminate() {
    return ++calls, 0;
}
SINK_EXPORT int32_t TSLog_Log(const char16_t*, const char16_t*) {
    return ++calls, 0;
}
#ifndef SINK_WITHOUT_LOGDATA
SINK_EXPORT int32_t TSLog_LogData(const char16_t*, const void*, uint32_t) {
    return ++calls, 0;
}
#endif
SINK_EXPORT int SinkCalls() {
    return calls;
}
