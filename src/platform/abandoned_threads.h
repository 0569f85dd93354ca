// The bookkeeping of abandoned threads, the same on every system (thread.h: a forced end abandons
// a thread, which runs on until its function returns): how many abandoned threads of this module
// still run, and the modules whose unload waits until the last of them has returned, since such a
// thread may be inside any library that this module loaded. Shared between the files of the
// platform layer only; AbandonedThreadCount (thread.h) reads the count.
#pragma once

namespace qvx {

// A forced end abandoned a thread that still runs; the thread calls AbandonedThreadReturned when
// its function returns.
void CountAbandonedThread();
// A forced end that counted its thread found that the thread had ended on its own meanwhile.
void UncountAbandonedThread();
// An abandoned thread's function returned. The last of them to return unloads the modules that
// waited for it.
void AbandonedThreadReturned();

// FreeLibrary's half of the rule that an abandoned thread keeps what it may run loaded: true when
// the unload of module was put off until the last abandoned thread returns (the thread unloads
// it then); false when no abandoned thread runs and the caller unloads it now.
bool DeferUnloadWhileAbandoned(void* module);

// Gives the loader reference back at once, abandoned threads or not: the system's own unload
// (dlclose, FreeLibrary), in each system's loader.cpp.
void UnloadModuleNow(void* module);

}  // namespace qvx
