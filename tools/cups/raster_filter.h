// The raster filter behind rastertoquorvex: CUPS raster in (decoded by libcups), the printer's
// commands out (CBandEncoder), messages for the scheduler on the message stream.
//
// The page settings travel in the raster header, put there by the rasterizer from the queue's
// PPD (the options' setpagedevice code):
//
//   cupsInteger[0]  cut: 0 after the job, 1 after every page, 2 never
//   cupsInteger[1]  dither of grey input: 0 threshold, 1 ordered, 2 error diffusion
//   cupsInteger[2]  blank end of a page: 0 left out, 1 printed
//   cupsInteger[3]  the printer's print width in dots (0: the raster's width)
//
// A raster without them (all 0) prints as a plain receipt: threshold, cut after the job.
#pragma once

#include <cups/raster.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "band_encoder.h"
#include "line_converter.h"

class CRasterFilter {
  public:
    enum ExitCode { kOk = 0, kFailed = 1 };
    enum class Cut { kJobEnd = 0, kPageEnd = 1, kNone = 2 };

    // No receipt printer is wider; a wider width in the header is taken as the raster's width.
    static constexpr uint32_t kMaxDots = 4096;
    // A raster line longer than this is refused before anything is allocated for it.
    static constexpr uint32_t kMaxLineBytes = 1 << 20;

    // Reads raster from input, writes commands to output, messages to messages.
    CRasterFilter(int input, int output, FILE* messages);
    virtual ~CRasterFilter();

    // The whole job; returns the exit code for the scheduler.
    int Run();
    // From a signal handler (a cancelled job): Run stops at the next command boundary, cuts and
    // returns kOk.
    static void RequestStop() { stopRequested = 1; }

  private:
    struct PageSettings {
        CLineConverter::Format format = CLineConverter::Format::kBlack1;
        CLineConverter::Dither dither = CLineConverter::Dither::kThreshold;
        Cut cut = Cut::kJobEnd;
        bool keepBlankEnd = false;
        uint32_t outputDots = 0;
    };

    static ssize_t ReadInput(void* context, unsigned char* buffer, size_t length);
    // Why the stream gives no first page: empty, not raster, or a bad header.
    int NoFirstPage(bool opened);
    bool Settings(const cups_page_header2_t& header, unsigned page, PageSettings* settings);
    // One page's lines into bands; false when the stream ended inside the page.
    bool PrintLines(cups_raster_t* raster, const cups_page_header2_t& header, const PageSettings& settings,
                    unsigned page);
    bool Flush();
    void Message(const char* level, const std::string& text);

    static volatile sig_atomic_t stopRequested;

    int input;
    int output;
    FILE* messages;
    CBandEncoder encoder;
    std::vector<uint8_t> pending;  // commands not written yet
    uint64_t bytesRead = 0;
    uint64_t bytesAtPageEnd = 0;  // bytesRead when the last page's lines were all read
    uint8_t firstBytes[4] = {};
    bool inputEnded = false;
    bool readFailed = false;
    bool writeFailed = false;
    bool warnedClip = false;
};
