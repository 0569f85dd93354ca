#include "interface/export_barrier.h"

#include "diag/trace.h"

namespace qvx {

void TraceExportException(const QvxChar* exportName, uint64_t handle, uint32_t result) noexcept {
    try {
        if (handle != 0)
            WriteTrace(kTraceCategoryLibrary, u"--,%X,%08x,%s,exception", uint32_t(handle), result,
                       exportName);
        else
            WriteTrace(kTraceCategoryLibrary, u"--,,%08x,%s,exception", result, exportName);
    } catch (...) {
        // Out of memory for the trace line too: the result alone must do.
    }
}

}  // namespace qvx
