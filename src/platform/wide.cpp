/*
 * Measures, compares, searches, copies and converts 16-bit strings without locale or shared state.
 * The pointer functions accept null strings, and the copying ones report whether the text fitted.
 * The UTF-8 conversions do not report errors but put U+FFFD in place of broken sequences and
 * unpaired surrogates.
 */
#include "platform/wide.h"

namespace qvx {

size_t WideLength(const QvxChar* s) {
    if (s == nullptr)
        return 0;
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

size_t WideLengthBounded(const QvxChar* s, size_t max) {
    if (s == nullptr)
        return 0;
    size_t n = 0;
    // The bound is tested first, so s needs no terminator within max characters.
    while (n < max && s[n] != 0)
        ++n;
    return n;
}

int WideCompare(const QvxChar* a, const QvxChar* b) {
    // Null sorts before any string, even an empty one, and equals only null.
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    // The end counts as 0, so a prefix sorts first: "AB" against "ABC" compares 0 with 'C' and
    // gives -1.
    return *a < *b ? -1 : (*a > *b ? 1 : 0);
}

// Folds only a to z; accented and other letters stay as they are.
static QvxChar FoldAscii(QvxChar c) {
    return (c >= u'a' && c <= u'z') ? QvxChar(c - 32) : c;
}

int WideCompareNoCase(const QvxChar* a, const QvxChar* b) {
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    while (*a != 0 && FoldAscii(*a) == FoldAscii(*b)) {
        ++a;
        ++b;
    }
    // Folding upwards affects order as well as equality: 'a' becomes 65 and sorts before '_' (95),
    // while WideCompare puts it after.
    QvxChar x = FoldAscii(*a), y = FoldAscii(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

const QvxChar* WideFind(const QvxChar* haystack, const QvxChar* needle) {
    if (haystack == nullptr || needle == nullptr)
        return nullptr;
    if (*needle == 0)
        return haystack;
    for (; *haystack != 0; ++haystack) {
        size_t i = 0;
        // The haystack's terminator differs from any remaining needle character, so this stops
        // there. After a partial match the search restarts one character on: "AAB" in "AAAB" fails
        // at 0 and is found at 1.
        while (needle[i] != 0 && haystack[i] == needle[i])
            ++i;
        if (needle[i] == 0)
            return haystack;
    }
    return nullptr;
}

bool WideCopy(QvxChar* dst, size_t capacity, const QvxChar* src) {
    if (dst == nullptr || capacity == 0)
        return false;
    // Emptied first so that the append starts at 0; src must therefore not be dst itself.
    dst[0] = 0;
    return WideAppend(dst, capacity, src);
}

bool WideAppend(QvxChar* dst, size_t capacity, const QvxChar* src) {
    if (dst == nullptr || capacity == 0)
        return false;
    // Stops one short of capacity, so an unterminated dst is cut there to make room for the
    // terminator.
    size_t n = WideLengthBounded(dst, capacity - 1);
    dst[n] = 0;
    if (src == nullptr)
        return true;
    // The room is tested before each character of src is read: src need not be terminated within
    // the room (a caller's name may end where its memory does), so nothing past it is read. A src
    // that fills the room to the last character therefore counts as cut.
    while (n + 1 < capacity && *src != 0)
        dst[n++] = *src++;
    dst[n] = 0;
    // With capacity 4 and an empty dst, "AB" gives true, while "ABC" is stored whole but gives
    // false.
    return n + 1 < capacity;
}

std::u16string Utf8ToWide(std::string_view in) {
    std::u16string out;
    // Enough for any input: no sequence yields more 16-bit units than it has bytes.
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // Stays for a byte that cannot start a sequence, which is replaced on its own.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        }
        if (len > 1) {
            if (i + len > in.size()) {
                // Cut off by the end of input: only the lead byte is consumed, so a final E2 82
                // gives two U+FFFD.
                len = 1;
            } else {
                // Keeps the lead byte's payload bits: masks 1F, 0F and 07 for lengths 2, 3 and 4.
                // E2 82 AC goes 2, 82, 20AC.
                cp = c & (0xFF >> (len + 1));
                for (size_t k = 1; k < len; ++k) {
                    unsigned char cc = static_cast<unsigned char>(in[i + k]);
                    if ((cc & 0xC0) != 0x80) {
                        cp = 0xFFFD;
                        // Resumes at the byte that broke the sequence, so E2 41 42 gives U+FFFD,
                        // 'A', 'B'.
                        len = k;
                        break;
                    }
                    cp = (cp << 6) | (cc & 0x3F);
                }
            }
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // U+1F600 leaves F600, whose upper bits 3D give D83D and whose lower ten bits 200 give
            // DE00.
            cp -= 0x10000;
            out.push_back(QvxChar(0xD800 + (cp >> 10)));
            out.push_back(QvxChar(0xDC00 + (cp & 0x3FF)));
        } else {
            // Four bytes can encode values above 10FFFF, which UTF-16 cannot express.
            out.push_back(cp > 0x10FFFF ? QvxChar(0xFFFD) : QvxChar(cp));
        }
        i += len;
    }
    return out;
}

std::string WideToUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 10000 + F400 + 200 = 1F600; the extra step of i skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string WideToUtf8(const QvxChar* wide) {
    return wide == nullptr ? std::string() : WideToUtf8(std::u16string_view(wide, WideLength(wide)));
}

}  // namespace qvx
