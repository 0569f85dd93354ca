// Turns pages of 1-bit raster lines into the printer's commands: the raster image command
// GS v 0 in bands, the cut and a page mark at each page end. Pure: lines in, bytes out, no I/O.
//
// What a job looks like on the wire:
//
//   ESC @                       once, at the start of the job (the printer's defaults)
//   GS v 0 0 xL xH yL yH d...   one per band of up to kBandLines lines
//   GS V 66 0                   feed to the cutter and cut (per the cut setting)
//   ETB                         page mark at the end of every page
//
// The page mark is the byte the library's send engine takes as a page end: it does not send it,
// it waits there until the printer confirms the page, and a reprint after an error starts from
// the last confirmed page. So every page stands on its own: nothing a page needs is set up on an
// earlier page. A printer that gets the byte directly ignores it.
#pragma once

#include <cstdint>
#include <vector>

class CBandEncoder {
  public:
    // 16 mm at 203 dpi: small enough for every printer's image buffer, large enough that the
    // command headers cost next to nothing.
    static constexpr uint32_t kBandLines = 128;
    static constexpr uint8_t kPageMark = 0x17;

    virtual ~CBandEncoder();

    // ESC @: every job starts from the printer's defaults.
    static void StartJob(std::vector<uint8_t>& out);

    // A page whose lines are widthBytes bytes each (dots left to right from the top bit, 1 =
    // black). Blank lines at the end of the page are left out unless keepBlankEnd: a receipt
    // ends where its content ends.
    void StartPage(uint32_t widthBytes, bool keepBlankEnd);
    // One line of the page (widthBytes bytes); appends a band once kBandLines lines are waiting.
    void AddLine(const uint8_t* line, std::vector<uint8_t>& out);
    // The lines still waiting, then the cut when asked for, then the page mark.
    void EndPage(bool cut, std::vector<uint8_t>& out);

    // GS v 0 in normal density for lines x widthBytes bytes (widthBytes and lines at most 65535).
    static void AppendImage(const uint8_t* rows, uint32_t widthBytes, uint32_t lines,
                            std::vector<uint8_t>& out);
    // GS V 66 0: feeds the last printed line past the cutter, then a partial cut.
    static void AppendCut(std::vector<uint8_t>& out);

    // Lines that went into bands on this page so far.
    uint64_t LinesSent() const { return linesSent; }

  private:
    void QueueLine(const uint8_t* line, std::vector<uint8_t>& out);
    void QueueBlankLines(uint64_t count, std::vector<uint8_t>& out);
    void FlushBand(std::vector<uint8_t>& out);

    uint32_t widthBytes = 0;
    bool keepBlankEnd = false;
    std::vector<uint8_t> band;  // the lines waiting for their band, widthBytes each
    uint32_t bandLines = 0;
    uint64_t blankRun = 0;  // blank lines seen since the last line with ink, not queued yet
    uint64_t linesSent = 0;
};
