/*
 * Keeps the printed lines in memory up to a limit and copies them to a file once OpenFile has
 * succeeded. Add drops the oldest line beyond the limit, while total goes on counting, so Count
 * can exceed the number of lines held.
 */
#include "paper_log.h"

CPaperLog::~CPaperLog() {
    if (file != nullptr) {
        std::fclose(file);
    }
}

bool CPaperLog::OpenFile(const std::string& path) {
    file = std::fopen(path.c_str(), "a");
    return file != nullptr;
}

void CPaperLog::Add(std::string line) {
    if (file != nullptr) {
        std::fputs(line.c_str(), file);
        std::fputc('\n', file);
    }
    lines.push_back(std::move(line));
    if (lines.size() > kKeptLines) {
        lines.pop_front();
    }
    ++total;
}

// Lines already written to the file stay there.
void CPaperLog::Clear() {
    lines.clear();
    total = 0;
}

void CPaperLog::Flush() {
    if (file != nullptr) {
        std::fflush(file);
    }
}

std::string CPaperLog::Escape(const uint8_t* bytes, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = bytes[i];
        // The backslash is escaped too, so that the text \x0A and a real line feed stay distinct:
        // the first becomes \x5Cx0A, the second \x0A.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            text.push_back(static_cast<char>(b));
        } else {
            text += "\\x";
            text.push_back(kHex[b >> 4]);
            text.push_back(kHex[b & 15]);
        }
    }
    return text;
}

std::string CPaperLog::Hex(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}
