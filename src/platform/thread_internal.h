// Shared between the files of the platform layer only.
#pragma once

namespace qvx {
// FreeLibrary's half of the rule that an abandoned thread keeps what it may run loaded: true when
// the unload of module was put off until the last abandoned thread returns (the thread unloads
// it then); false when no abandoned thread runs and the caller unloads it now.
bool DeferUnloadWhileAbandoned(void* module);
}  // namespace qvx
