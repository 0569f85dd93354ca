// The entry points of the trace sink (libTraceSinkLibrary.so, "TraceSinkLibrary.dll" in the
// package): the one statement of its interface, included by the sink itself (so that a definition
// that differs from a prototype here does not compile) and by the library's trace log, which looks
// the functions up with the pointer types below. Tags and lines are zero-terminated UTF-16.
// Each returns 0 when it did what was asked.
#pragma once

#include <cstdint>

extern "C" {

int32_t TSLog_Initialize();
int32_t TSLog_Terminate();
// One whole line under a tag (the trace category's name).
int32_t TSLog_Log(const char16_t* tag, const char16_t* line);
// A block of bytes under a tag.
int32_t TSLog_LogData(const char16_t* tag, const void* data, uint32_t size);

}  // extern "C"

using TSLogInitializeFn = decltype(&TSLog_Initialize);
using TSLogTerminateFn = decltype(&TSLog_Terminate);
using TSLogLogFn = decltype(&TSLog_Log);
using TSLogLogDataFn = decltype(&TSLog_LogData);
