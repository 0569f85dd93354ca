// Checks a model database text against its schema and reports what the library would silently
// read differently than its author meant.
#pragma once

#include <string>
#include <vector>

namespace qvx {

// One problem per line, without the file name.
std::vector<std::string> CheckModelDatabase(const std::string& text);

}  // namespace qvx
