/*
 * Collects a page's raster lines in a band buffer and appends finished printer commands to the
 * caller's vector. A page is one StartPage, its AddLine calls and one EndPage; StartPage discards
 * lines that an unfinished page still holds. Blank lines are only counted until ink follows them.
 * A full buffer is flushed at once, so 300 inked lines go out as bands of 128, 128 and 44.
 */
#include "band_encoder.h"

#include <algorithm>

CBandEncoder::~CBandEncoder() = default;

void CBandEncoder::StartJob(std::vector<uint8_t>& out) {
    out.insert(out.end(), {0x1B, 0x40});
}

void CBandEncoder::StartPage(uint32_t width, bool keepBlank) {
    // The image header has two bytes for the width, so 65535 is the most it can state.
    widthBytes = std::min<uint32_t>(width, 0xFFFF);
    keepBlankEnd = keepBlank;
    band.assign(static_cast<size_t>(widthBytes) * kBandLines, 0);
    bandLines = 0;
    blankRun = 0;
    linesSent = 0;
}

void CBandEncoder::AddLine(const uint8_t* line, std::vector<uint8_t>& out) {
    if (widthBytes == 0) {
        return;
    }
    const bool blank = std::all_of(line, line + widthBytes, [](uint8_t b) { return b == 0; });
    if (blank) {
        // Held back as a count: blank lines print only when ink follows them on the page.
        ++blankRun;
        return;
    }
    QueueBlankLines(blankRun, out);
    blankRun = 0;
    QueueLine(line, out);
}

void CBandEncoder::EndPage(bool cut, std::vector<uint8_t>& out) {
    if (keepBlankEnd) {
        QueueBlankLines(blankRun, out);
    }
    blankRun = 0;
    // Waiting lines must go out before the cut and the mark; a page of blank lines that are not
    // kept yields no image command.
    FlushBand(out);
    if (cut) {
        AppendCut(out);
    }
    out.push_back(kPageMark);
}

void CBandEncoder::AppendImage(const uint8_t* rows, uint32_t width, uint32_t lines,
                               std::vector<uint8_t>& out) {
    // Both sizes go low byte first: 72 bytes by 128 lines gives 48 00 80 00 in hex.
    out.insert(out.end(),
               {0x1D, 0x76, 0x30, 0x00, static_cast<uint8_t>(width & 0xFF), static_cast<uint8_t>(width >> 8),
                static_cast<uint8_t>(lines & 0xFF), static_cast<uint8_t>(lines >> 8)});
    out.insert(out.end(), rows, rows + static_cast<size_t>(width) * lines);
}

void CBandEncoder::AppendCut(std::vector<uint8_t>& out) {
    out.insert(out.end(), {0x1D, 0x56, 0x42, 0x00});
}

void CBandEncoder::QueueLine(const uint8_t* line, std::vector<uint8_t>& out) {
    std::copy(line, line + widthBytes, band.begin() + static_cast<std::ptrdiff_t>(bandLines) * widthBytes);
    if (++bandLines == kBandLines) {
        FlushBand(out);
    }
}

void CBandEncoder::QueueBlankLines(uint64_t count, std::vector<uint8_t>& out) {
    for (; count > 0; --count) {
        // A flush resets only the count and leaves the old rows in the buffer, so blank rows have
        // to be zeroed here.
        std::fill_n(band.begin() + static_cast<std::ptrdiff_t>(bandLines) * widthBytes, widthBytes, 0);
        if (++bandLines == kBandLines) {
            FlushBand(out);
        }
    }
}

void CBandEncoder::FlushBand(std::vector<uint8_t>& out) {
    if (bandLines == 0) {
        return;
    }
    AppendImage(band.data(), widthBytes, bandLines, out);
    linesSent += bandLines;
    bandLines = 0;
}
