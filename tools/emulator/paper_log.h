// What has come out of the printer, one line per printed item: "text ...", "feed N", "cut full",
// "cut partial", "image WxH", "barcode TYPE DATA", "qrcode DATA", "pdf417 DATA".
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

class CPaperLog {
  public:
    virtual ~CPaperLog();

    // Also writes every line to the file (appending); false when it cannot be opened.
    bool OpenFile(const std::string& path);
    void Add(std::string line);
    void Clear();
    std::vector<std::string> Lines() const { return {lines.begin(), lines.end()}; }
    uint64_t Count() const { return total; }
    void Flush();

    // Bytes outside the printable ASCII range and the backslash are written as \xNN.
    static std::string Escape(const uint8_t* bytes, size_t size);
    // Two hex digits per byte, no spaces ("20202121").
    static std::string Hex(const uint8_t* bytes, size_t size);

    // The log in memory keeps the most recent lines only, so that a long run cannot exhaust memory.
    static constexpr size_t kKeptLines = 100000;

  private:
    std::deque<std::string> lines;
    uint64_t total = 0;
    FILE* file = nullptr;
};
