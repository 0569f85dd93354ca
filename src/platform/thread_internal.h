// Shared between the files of the platform layer only.
#pragma once

#include <cstddef>

namespace qvx {
// FreeLibrary's half of the rule that an abandoned thread keeps what it may run loaded: true when
// the unload of module was put off until the last abandoned thread returns (the thread unloads
// it then); false when no abandoned thread runs and the caller unloads it now.
bool DeferUnloadWhileAbandoned(void* module);

// Joins the threads that have ended while their handles were still held, and gives their stacks
// back (done at every thread's end; tests call it to see a stack come back).
size_t JoinEndedThreads();  // how many were not gone yet
}  // namespace qvx
