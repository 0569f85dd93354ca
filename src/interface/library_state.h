// Whether process attach found both companions. Without them the library stays loaded but inert.
#pragma once

namespace qvx {

bool IsLibraryUsable();
// For unit tests that link the subsystems directly, without a process attach.
void SetLibraryUsableForTest(bool usable);

}  // namespace qvx
