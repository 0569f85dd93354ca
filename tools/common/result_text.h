// Result codes in words, for every tool that reports a failed call: the cause as a person reads
// it, beside the code that a search or a bug report needs.
#pragma once

#include <cstdint>
#include <string>

namespace qvxtool {

// The words for a result of the library's exports ("the port is in use by another client"), or
// null for a code that the library does not return.
const char* LibraryResultWords(uint32_t code);
// The same for a result of the port setup library (the port store). Its codes are a space of
// their own: 0x80000006 there means that no port name is left, not that resources ran out.
const char* PortStoreResultWords(uint32_t code);

// "the port is in use by another client (0x80010001)"; "result 0x12345678" for a code without
// words.
std::string LibraryResultText(uint32_t code);
std::string PortStoreResultText(uint32_t code);

}  // namespace qvxtool
