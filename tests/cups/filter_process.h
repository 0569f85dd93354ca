// Runs the built rastertoquorvex as CUPS runs it, and writes CUPS raster with libcups for it.
#pragma once

#include <cups/raster.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvx::test {

using Bytes = std::vector<uint8_t>;

struct FilterRun {
    int exitCode = -1;  // -1: did not end in time, or ended by a signal
    Bytes out;          // what went to the backend
    std::string messages;
};

// A page of the raster: its header and its lines (header.cupsBytesPerLine bytes each; fewer lines
// than cupsHeight make a truncated page).
struct RasterPage {
    cups_page_header2_t header;
    Bytes lines;
};

// A header for width x height dots of the colour space with bits per colour, chunky, 203 dpi.
cups_page_header2_t RasterHeader(unsigned width, unsigned height, cups_cspace_t space = CUPS_CSPACE_W,
                                 unsigned bits = 8);
// The raster stream of the pages, written by libcups.
Bytes WriteRaster(const std::vector<RasterPage>& pages);

// A scratch file that is removed with the object.
class ScratchFile {
  public:
    explicit ScratchFile(const Bytes& content);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& Path() const { return path; }

  private:
    std::string path;
};

// The filter with the job file as its sixth argument (CUPS's argument list before it).
FilterRun RunFilterOnFile(const std::string& file, const std::string& options = "");
// The filter with these arguments after its name (any count), stdin empty.
FilterRun RunFilterWithArguments(const std::vector<std::string>& arguments);

// The filter with these arguments after its name, reading stdin from a pipe the test keeps (to
// write the job in steps).
class FilterProcess {
  public:
    explicit FilterProcess(const std::vector<std::string>& arguments);
    ~FilterProcess();
    FilterProcess(const FilterProcess&) = delete;
    FilterProcess& operator=(const FilterProcess&) = delete;

    bool Started() const { return pid > 0; }
    bool Write(const Bytes& bytes);
    // Reads the filter's output until at least count bytes have come in total; false on time-out.
    bool ReadAtLeast(size_t count, int timeoutMs);
    void Signal(int signal);
    void CloseInput();
    // Reads the rest of the output and the messages and waits for the exit (bounded).
    FilterRun Finish(int timeoutMs);

  private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int messages = -1;
    FilterRun run;
};

}  // namespace qvx::test
