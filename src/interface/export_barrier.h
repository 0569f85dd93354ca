// The one place where an exception thrown below an export stops: the export's body runs inside
// ExportBarrier, which turns anything thrown into the given result and a trace line. Nothing
// else in the library catches; its code throws nothing of its own.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qvx {

// "--,%X,%08x,<export>,exception" for the handle (empty when 0) and the result given back. Never
// throws, also when the trace line itself cannot be written.
void TraceExportException(const QvxChar* exportName, uint64_t handle, uint32_t result) noexcept;

template <typename Body>
uint32_t ExportBarrier(const QvxChar* exportName, uint64_t handle, uint32_t onException,
                       Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        TraceExportException(exportName, handle, onException);
        return onException;
    }
}

}  // namespace qvx
