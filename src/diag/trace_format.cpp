/*
 * Formats trace lines with a small printf dialect into a fixed buffer, without allocating.
 * FormatTraceV walks the format, collects flags, width and size of each conversion in a Spec, and
 * reads the matching argument. Numbers pass through PutUnsigned to become digits, and all fields
 * go through PutField for padding. Every character ends in LineWriter, which cuts the line at the
 * capacity.
 */
#include "diag/trace_format.h"

#include <cstdint>

namespace qvx {
namespace {

class LineWriter {
  public:
    LineWriter(QvxChar* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    // Keeps the last place free for the closing zero: a capacity of 4 takes 3 characters and
    // silently drops the rest.
    void Put(QvxChar c) {
        if (used_ + 1 < capacity_)
            buffer_[used_++] = c;
    }
    void Pad(size_t count, QvxChar c) {
        for (size_t i = 0; i < count; ++i)
            Put(c);
    }
    size_t Finish() {
        if (capacity_ > 0)
            buffer_[used_] = 0;
        // The number of characters stored, not the length the uncut line would have had.
        return used_;
    }

  private:
    QvxChar* buffer_;
    size_t capacity_;
    size_t used_ = 0;
};

struct Spec {
    bool left = false;
    bool zero = false;
    size_t width = 0;
    bool wide64 = false;
};

// Writes text of length n with the width and alignment of spec.
template <typename Char>
void PutField(LineWriter& out, const Spec& spec, const Char* text, size_t n, bool numeric, bool negative) {
    // The sign counts towards the width. With -42 and width 6 the result is "   -42", with the
    // zero flag "-00042" and with the left flag "-42   ". Zeros must follow the sign and spaces
    // precede it, hence two separate padding steps. Left alignment overrides the zero flag, and
    // text is padded with spaces even if that flag is set.
    size_t total = n + (negative ? 1 : 0);
    size_t pad = spec.width > total ? spec.width - total : 0;
    if (!spec.left && !(spec.zero && numeric))
        out.Pad(pad, u' ');
    if (negative)
        out.Put(u'-');
    if (!spec.left && spec.zero && numeric)
        out.Pad(pad, u'0');
    for (size_t i = 0; i < n; ++i)
        out.Put(QvxChar(text[i]));
    if (spec.left)
        out.Pad(pad, u' ');
}

void PutUnsigned(LineWriter& out, const Spec& spec, uint64_t value, unsigned base, bool upper,
                 bool negative) {
    // Large enough for any 64-bit value, which has at most 20 decimal digits.
    char digits[24];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The test comes last so that 0 still yields one digit. Digits arrive lowest first and are
    // reversed below.
    do {
        digits[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    char ordered[24];
    for (size_t i = 0; i < n; ++i)
        ordered[i] = digits[n - 1 - i];
    PutField(out, spec, ordered, n, true, negative);
}

}  // namespace

size_t FormatTraceV(QvxChar* buffer, size_t capacity, const QvxChar* format, va_list args) {
    if (buffer == nullptr || capacity == 0)
        return 0;
    LineWriter out(buffer, capacity);
    if (format == nullptr)
        return out.Finish();
    for (const QvxChar* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            out.Put(*p);
            continue;
        }
        const QvxChar* start = p;
        ++p;
        Spec spec;
        // Flags may come in any order and repeat. A 0 counts as a flag only before the width
        // begins: "%08x" is zero flag and width 8, "%10d" is width 10.
        for (;; ++p) {
            if (*p == u'-') {
                spec.left = true;
            } else if (*p == u'0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        while (*p >= u'0' && *p <= u'9')
            spec.width = spec.width * 10 + size_t(*p++ - u'0');
        // Caps the padding one field can add to the line.
        if (spec.width > 256)
            spec.width = 256;
        // An h or a single l is skipped without effect, and the argument is read as an int. Only
        // ll and I64 switch to a 64-bit read, so the size in the format must match what the caller
        // passes.
        if (*p == u'h') {
            ++p;
        } else if (*p == u'l') {
            ++p;
            if (*p == u'l') {
                spec.wide64 = true;
                ++p;
            }
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            spec.wide64 = true;
            p += 3;
        }
        switch (*p) {
            case u's': {
                const QvxChar* s = va_arg(args, const QvxChar*);
                static const char16_t kNull[] = u"(null)";
                if (s == nullptr)
                    s = kNull;
                size_t n = 0;
                while (s[n] != 0)
                    ++n;
                PutField(out, spec, s, n, false, false);
                break;
            }
            case u'c': {
                QvxChar c = QvxChar(va_arg(args, int));
                PutField(out, spec, &c, 1, false, false);
                break;
            }
            case u'd':
            case u'i': {
                int64_t v = spec.wide64 ? va_arg(args, long long) : int64_t(va_arg(args, int));
                // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
                // magnitude does not fit the signed type.
                uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
                PutUnsigned(out, spec, magnitude, 10, false, v < 0);
                break;
            }
            case u'u':
            case u'x':
            case u'X': {
                uint64_t v =
                    spec.wide64 ? va_arg(args, unsigned long long) : uint64_t(va_arg(args, unsigned int));
                PutUnsigned(out, spec, v, *p == u'u' ? 10 : 16, *p == u'X', false);
                break;
            }
            case u'p': {
                // Pointers are zero-filled to 16 upper-case digits unless a width is given: 0x7F00
                // becomes "0000000000007F00".
                Spec ptr = spec;
                ptr.zero = true;
                if (ptr.width == 0)
                    ptr.width = 16;
                PutUnsigned(out, ptr, uint64_t(uintptr_t(va_arg(args, void*))), 16, true, false);
                break;
            }
            case u'%':
                out.Put(u'%');
                break;
            default:
                // Unknown conversion: written as it stands, consuming no argument.
                for (const QvxChar* q = start; q <= p && *q != 0; ++q)
                    out.Put(*q);
                // The format ended inside a conversion, as in "50%", which is written unchanged.
                // Returning here keeps the outer loop from stepping past the closing zero.
                if (*p == 0)
                    return out.Finish();
                break;
        }
        if (*p == 0)
            break;
    }
    return out.Finish();
}

// Takes its arguments directly and leaves the work to FormatTraceV, with the same cutting and
// return value.
size_t FormatTrace(QvxChar* buffer, size_t capacity, const QvxChar* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = FormatTraceV(buffer, capacity, format, args);
    va_end(args);
    return n;
}

}  // namespace qvx
