/*
 * Decodes CUPS raster through libcups, reduces it to dots line by line and writes the printer's
 * commands to a file descriptor. Run drives the job: Settings checks each page header, PrintLines
 * passes the lines through a CLineConverter into the encoder, and the commands gather in pending
 * until Flush writes them. libcups fetches its data through ReadInput, whose counters and flags
 * later tell a regular end from damage. A cancel only sets a flag that the loops look at, so
 * commands already gathered still go out.
 */
#include "raster_filter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Commands are written in pieces of about this size: the backend gets whole bands soon, and a
// page is never held in memory.
constexpr size_t kWriteChunk = 16 * 1024;

std::string Hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// libcups's word on the last failure, when it has one.
std::string LibraryReason() {
    const char* reason = cupsRasterErrorString();
    return reason != nullptr && reason[0] != 0 ? std::string(" (") + reason + ")" : std::string();
}

// The format is set before the depth is checked, so it counts only when the result is true: 4-bit
// K sets kBlack8 and returns false.
bool FormatOf(const cups_page_header2_t& header, CLineConverter::Format* format) {
    const unsigned bits = header.cupsBitsPerColor;
    switch (header.cupsColorSpace) {
        case CUPS_CSPACE_K:
            *format = bits == 1 ? CLineConverter::Format::kBlack1 : CLineConverter::Format::kBlack8;
            return (bits == 1 || bits == 8) && header.cupsBitsPerPixel == bits;
        case CUPS_CSPACE_W:
        case CUPS_CSPACE_SW:
            *format = bits == 1 ? CLineConverter::Format::kWhite1 : CLineConverter::Format::kWhite8;
            return (bits == 1 || bits == 8) && header.cupsBitsPerPixel == bits;
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            *format = CLineConverter::Format::kRgb8;
            return bits == 8 && header.cupsBitsPerPixel == 24 && header.cupsColorOrder == CUPS_ORDER_CHUNKED;
        default:
            return false;
    }
}

}  // namespace

// Static because a signal handler has no object to reach, and of the type that a handler may set.
// Nothing here resets it, so one request also ends any later Run in the process.
volatile sig_atomic_t CRasterFilter::stopRequested = 0;

CRasterFilter::CRasterFilter(int in, int out, FILE* messageStream)
    : input(in), output(out), messages(messageStream) {}

CRasterFilter::~CRasterFilter() = default;

// libcups calls this while opening the raster too, so the counters already hold when NoFirstPage
// looks at them.
ssize_t CRasterFilter::ReadInput(void* context, unsigned char* buffer, size_t length) {
    CRasterFilter* self = static_cast<CRasterFilter*>(context);
    for (;;) {
        const ssize_t got = read(self->input, buffer, length);
        if (got > 0) {
            // The first bytes may come in several reads: reads of 3 and 5 bytes fill slots 0 to 2,
            // then slot 3.
            for (ssize_t i = 0; i < got && self->bytesRead + i < sizeof(self->firstBytes); ++i) {
                self->firstBytes[self->bytesRead + i] = buffer[i];
            }
            self->bytesRead += static_cast<uint64_t>(got);
            return got;
        }
        if (got == 0) {
            self->inputEnded = true;
            return 0;
        }
        // Another signal just restarts the read. After a cancel the -1 goes back without a message
        // and without readFailed, so Run does not take it for damage.
        if (errno == EINTR && stopRequested == 0) {
            continue;
        }
        if (errno != EINTR) {
            self->readFailed = true;
            self->Message("ERROR", std::string("cannot read the raster data: ") + std::strerror(errno));
        }
        return -1;
    }
}

int CRasterFilter::Run() {
    std::unique_ptr<cups_raster_t, void (*)(cups_raster_t*)> raster(
        cupsRasterOpenIO(ReadInput, this, CUPS_RASTER_READ), cupsRasterClose);
    if (raster == nullptr) {
        return stopRequested != 0 ? kOk : NoFirstPage(false);
    }
    cups_page_header2_t header;
    PageSettings current;
    unsigned page = 0;
    bool failed = false;
    while (stopRequested == 0) {
        std::memset(&header, 0, sizeof(header));
        if (cupsRasterReadHeader2(raster.get(), &header) == 0) {
            // After the last page the stream simply ends; bytes read after that page that make no
            // header, or a stream that does not end, are damage.
            if (page != 0 && stopRequested == 0 &&
                (!inputEnded || readFailed || bytesRead > bytesAtPageEnd)) {
                Message("ERROR", "page " + std::to_string(page + 1) + ": the raster header after page " +
                                     std::to_string(page) + " cannot be read" + LibraryReason());
                failed = true;
            }
            break;
        }
        // Kept apart from current, because ending the previous page still needs that page's cut.
        // If this header is refused, the EndPage after the loop uses the old settings as well.
        PageSettings next;
        if (!Settings(header, page + 1, &next)) {
            failed = true;
            break;
        }
        // The job's start waits until the first header is accepted, so a job refused there sends
        // the printer nothing.
        if (page == 0) {
            CBandEncoder::StartJob(pending);
        } else {
            encoder.EndPage(current.cut == Cut::kPageEnd, pending);
        }
        ++page;
        current = next;
        Message("INFO", "Printing page " + std::to_string(page));
        // This width must equal the converter's OutputBytes(), as AddLine is given no length: 576
        // dots make 72 bytes, 577 make 73.
        encoder.StartPage((current.outputDots + 7) / 8, current.keepBlankEnd);
        if (!PrintLines(raster.get(), header, current, page)) {
            failed = true;
            break;
        }
        bytesAtPageEnd = bytesRead;
    }
    if (page == 0) {
        if (failed) {
            return kFailed;
        }
        return stopRequested != 0 ? kOk : NoFirstPage(true);
    }
    // The last page ends the job: it gets the cut unless the job asked for none. A job that failed
    // or was cancelled half way still ends at a command boundary with the paper cut, so the next job
    // starts clean and the printed part can be torn off.
    encoder.EndPage(current.cut != Cut::kNone, pending);
    // Also fails when an earlier write did, so a job with a lost backend never ends as kOk.
    if (!Flush()) {
        return kFailed;
    }
    return failed ? kFailed : kOk;
}

// The order of the tests matters: a read error or an empty input also makes the opening fail, and
// would otherwise be reported as data that are not raster.
int CRasterFilter::NoFirstPage(bool opened) {
    if (readFailed) {
        return kFailed;  // already said why
    }
    if (bytesRead == 0) {
        Message("ERROR", "the job holds no data: an empty file is no raster");
    } else if (!opened) {
        Message("ERROR", "the job is not CUPS raster data (it starts with " +
                             Hex(firstBytes, std::min<uint64_t>(bytesRead, sizeof(firstBytes))) + ")");
    } else {
        Message("ERROR", "the first page header of the raster cannot be read" + LibraryReason());
    }
    return kFailed;
}

bool CRasterFilter::Settings(const cups_page_header2_t& header, unsigned page, PageSettings* settings) {
    const std::string where = "page " + std::to_string(page) + ": ";
    if (!FormatOf(header, &settings->format)) {
        Message("ERROR", where + "raster of colour space " + std::to_string(header.cupsColorSpace) +
                             " with " + std::to_string(header.cupsBitsPerColor) + " bits per colour (" +
                             std::to_string(header.cupsBitsPerPixel) +
                             " per pixel) is not supported; use the printer's PPD (8-bit grey)");
        return false;
    }
    if (header.cupsBytesPerLine > kMaxLineBytes) {
        Message("ERROR", where + "lines of " + std::to_string(header.cupsBytesPerLine) +
                             " bytes are more than the filter takes (" + std::to_string(kMaxLineBytes) +
                             "): the raster is far wider than any receipt");
        return false;
    }
    const unsigned cut = header.cupsInteger[0];
    const unsigned dither = header.cupsInteger[1];
    if (cut > 2 || dither > 2 || header.cupsInteger[2] > 1) {
        Message("WARNING", where + "unknown cut, dither or page end setting (" + std::to_string(cut) + ", " +
                               std::to_string(dither) + ", " + std::to_string(header.cupsInteger[2]) +
                               "): using the defaults for those");
    }
    // Each setting falls back on its own: cut 7 with dither 1 cuts after the job and keeps the
    // ordered dither.
    settings->cut = cut <= 2 ? static_cast<Cut>(cut) : Cut::kJobEnd;
    settings->dither =
        dither <= 2 ? static_cast<CLineConverter::Dither>(dither) : CLineConverter::Dither::kThreshold;
    settings->keepBlankEnd = header.cupsInteger[2] == 1;
    const uint32_t deviceDots = header.cupsInteger[3] != 0 ? header.cupsInteger[3] : header.cupsWidth;
    // With a print width of 576, a 600-dot raster loses its right 24 dots, and a 500-dot one gets
    // 76 white dots. A width above kMaxDots is cut to 4096. The warning about lost dots comes once
    // per job, not on each page.
    settings->outputDots = std::min(deviceDots, kMaxDots);
    if (header.cupsWidth > settings->outputDots && !warnedClip) {
        warnedClip = true;
        Message("WARNING", where + "the raster is " + std::to_string(header.cupsWidth) +
                               " dots wide, the printer prints " + std::to_string(settings->outputDots) +
                               ": the right part is left out");
    }
    return true;
}

bool CRasterFilter::PrintLines(cups_raster_t* raster, const cups_page_header2_t& header,
                               const PageSettings& settings, unsigned page) {
    // A new converter for each page restarts the Bayer rows and drops the diffusion error, so no
    // page affects the dots of the next.
    CLineConverter converter(settings.format, header.cupsWidth, settings.outputDots, settings.dither);
    std::vector<uint8_t> line(header.cupsBytesPerLine);
    std::vector<uint8_t> dots(converter.OutputBytes());
    for (uint32_t y = 0; y < header.cupsHeight; ++y) {
        // A cancel counts as success here; Run then leaves its loop, ends the page and flushes.
        if (stopRequested != 0) {
            return true;
        }
        if (cupsRasterReadPixels(raster, line.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine) {
            if (stopRequested == 0 && !readFailed) {
                Message("ERROR", "page " + std::to_string(page) + ": the raster data end after line " +
                                     std::to_string(y) + " of " + std::to_string(header.cupsHeight));
            }
            // A short read caused by a cancel is no failure either; otherwise the page is
            // incomplete and the job fails.
            return stopRequested != 0;
        }
        converter.Convert(line.data(), dots.data());
        encoder.AddLine(dots.data(), pending);
        if (pending.size() >= kWriteChunk && !Flush()) {
            return false;
        }
    }
    return true;
}

bool CRasterFilter::Flush() {
    // After a failed write nothing more is tried, since the output may have stopped inside a
    // command. This also keeps the error from being reported again by the last Flush in Run.
    if (writeFailed) {
        return false;
    }
    size_t done = 0;
    while (done < pending.size()) {
        const ssize_t wrote = write(output, pending.data() + done, pending.size() - done);
        // Retried even after a cancel, unlike the read, so that the output does not break off
        // inside a command.
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            writeFailed = true;
            Message("ERROR", std::string("cannot write to the printer's backend: ") + std::strerror(errno));
            return false;
        }
        // A pipe may take only part of the data, so the loop goes on from there; pending is
        // emptied only once all of it is written.
        done += static_cast<size_t>(wrote);
    }
    pending.clear();
    return true;
}

void CRasterFilter::Message(const char* level, const std::string& text) {
    std::fprintf(messages, "%s: %s\n", level, text.c_str());
    // Flushed at once, so the scheduler sees progress while the page is still being converted.
    std::fflush(messages);
}
