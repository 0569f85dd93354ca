// One JSON object on one line, as the tools' --json output writes it for scripts: fields in the
// order they are added, texts escaped, a line feed at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qvxtool {

class CJsonLine {
  public:
    CJsonLine() = default;
    virtual ~CJsonLine() = default;

    CJsonLine& Text(const char* name, const std::string& value);
    CJsonLine& Number(const char* name, int64_t value);
    CJsonLine& Decimal(const char* name, double value, int digits);
    CJsonLine& Boolean(const char* name, bool value);
    CJsonLine& Null(const char* name);
    CJsonLine& TextList(const char* name, const std::vector<std::string>& values);

    // The object with its closing brace and line feed.
    std::string Line() const;
    // Writes Line() to out and flushes it: a script reading a pipe sees each object as it comes.
    void Print(std::FILE* out) const;

    // value as a JSON string, quotes included.
    static std::string Quote(const std::string& value);

  private:
    void Name(const char* name);
    std::string body_;
};

}  // namespace qvxtool
