// `quorvex analyse`: what a print file holds, unit by unit, as the library's send engine cuts it.
#pragma once

#include <cstdio>
#include <istream>

// Reads the whole stream in blocks (a command may span blocks, as it may span writes) and prints
// one line per unit: offset, length and kind, or one JSON object per line with json. Returns the
// tool's exit code: 0, or 1 when the data end inside a command.
int AnalyseStream(std::istream& in, bool json, std::FILE* out);
