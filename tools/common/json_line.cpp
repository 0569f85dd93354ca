/*
 * Builds a JSON object as text in body_, field by field. Each adding method calls Name, which
 * writes the separator and the key, then appends its value and returns the object so that calls
 * can be chained. The closing brace is added only in the copy that Line returns, so fields can
 * still be added after Line or Print.
 */
#include "common/json_line.h"

namespace qvxtool {

std::string CJsonLine::Quote(const std::string& value) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and pass for
    // control characters below.
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out.push_back(char(c));
                }
        }
    }
    return out + "\"";
}

void CJsonLine::Name(const char* name) {
    // An empty body_ means that this is the first field, so the brace opens here.
    body_ += body_.empty() ? "{" : ",";
    body_ += Quote(name) + ":";
}

CJsonLine& CJsonLine::Text(const char* name, const std::string& value) {
    Name(name);
    body_ += Quote(value);
    return *this;
}

CJsonLine& CJsonLine::Number(const char* name, int64_t value) {
    Name(name);
    body_ += std::to_string(value);
    return *this;
}

CJsonLine& CJsonLine::Decimal(const char* name, double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    Name(name);
    body_ += text;
    return *this;
}

CJsonLine& CJsonLine::Boolean(const char* name, bool value) {
    Name(name);
    body_ += value ? "true" : "false";
    return *this;
}

CJsonLine& CJsonLine::Null(const char* name) {
    Name(name);
    body_ += "null";
    return *this;
}

CJsonLine& CJsonLine::TextList(const char* name, const std::vector<std::string>& values) {
    Name(name);
    body_ += "[";
    for (size_t i = 0; i < values.size(); ++i)
        body_ += (i == 0 ? "" : ",") + Quote(values[i]);
    body_ += "]";
    return *this;
}

std::string CJsonLine::Line() const {
    // Without any field the result is still a whole object, "{}".
    return (body_.empty() ? "{" : body_) + "}\n";
}

void CJsonLine::Print(std::FILE* out) const {
    std::fputs(Line().c_str(), out);
    std::fflush(out);
}

}  // namespace qvxtool
