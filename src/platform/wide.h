// UTF-16 string helpers. All bounded operations take the destination's capacity in characters
// (including the terminating zero), always terminate the result and never write past it.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace qvx {

// Length of a zero-terminated string; null gives 0.
size_t WideLength(const QvxChar* s);
// Length of s, but at most max characters are read (a string without zero in its first max
// characters gives max).
size_t WideLengthBounded(const QvxChar* s, size_t max);
// -1, 0, 1 like strcmp; null sorts before everything.
int WideCompare(const QvxChar* a, const QvxChar* b);
// ASCII case-insensitive compare.
int WideCompareNoCase(const QvxChar* a, const QvxChar* b);
// Pointer to the first occurrence of needle in haystack, or null.
const QvxChar* WideFind(const QvxChar* haystack, const QvxChar* needle);
// Copies at most capacity-1 characters of src (null copies an empty string) and reads no more of
// src than that, so src need not be terminated. Returns false when src was cut or filled dst to
// its last character (whether src goes on is not read); a caller that must tell an exact fit
// apart compares the length of its terminated src with the capacity first.
bool WideCopy(QvxChar* dst, size_t capacity, const QvxChar* src);
// Appends src to the string already in dst, bounded by capacity, in the same way as WideCopy.
// Returns false when cut or when dst is full.
bool WideAppend(QvxChar* dst, size_t capacity, const QvxChar* src);

std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);
std::string WideToUtf8(const QvxChar* wide);  // null gives ""

}  // namespace qvx
