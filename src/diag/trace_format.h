// The wide printf dialect of trace lines, formatted without allocation.
#pragma once

#include <cstdarg>

#include "platform/types.h"

namespace qvx {

// Formats into buffer (capacity characters, including the zero) in the manner of a counted wide
// printf; output that does not fit is cut and still terminated. Returns the characters written.
//
// Conversions: %s (wide string, null prints "(null)"), %c (wide character), %d %i (signed 32-bit),
// %u (unsigned 32-bit), %x %X (unsigned 32-bit), %p (pointer), %%; flags '-' and '0'; a width;
// length prefixes h, l (32-bit, as on the library's original platform), ll and I64 (64-bit).
// Pass 32-bit values for the 32-bit conversions: a handle traced with %X is cast to uint32_t.
size_t FormatTraceV(QvxChar* buffer, size_t capacity, const QvxChar* format, va_list args);
size_t FormatTrace(QvxChar* buffer, size_t capacity, const QvxChar* format, ...);

}  // namespace qvx
