// rastertoquorvex as CUPS runs it: raster written by libcups in, the printer's bytes out, and
// what it says and returns for input that is no good.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "cups/filter_process.h"

namespace qvx::test {
namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes Image(uint8_t widthBytes, uint16_t lines, const Bytes& rows) {
    Bytes out = {0x1D,
                 0x76,
                 0x30,
                 0x00,
                 widthBytes,
                 0x00,
                 static_cast<uint8_t>(lines & 0xFF),
                 static_cast<uint8_t>(lines >> 8)};
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

const Bytes kInit = {0x1B, 0x40};
const Bytes kCut = {0x1D, 0x56, 0x42, 0x00};
const Bytes kMark = {0x17};

// 16 dots of 8-bit grey a line, for a printer 16 dots wide; settings in cupsInteger 0-2.
cups_page_header2_t GreyHeader(unsigned height, unsigned cut = 0, unsigned dither = 0) {
    cups_page_header2_t header = RasterHeader(16, height);
    header.cupsInteger[0] = cut;
    header.cupsInteger[1] = dither;
    header.cupsInteger[3] = 16;
    return header;
}

// Line A: all black. Line B: the left 8 dots black. (0 is black in the W colour space.)
const Bytes kLineA(16, 0);
Bytes LineB() {
    Bytes line(16, 255);
    std::fill(line.begin(), line.begin() + 8, 0);
    return line;
}

struct GoodCase {
    const char* name;
    std::vector<RasterPage> pages;
    Bytes expected;
    const char* warning;  // expected in the messages, or null
};

void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterGoodInput : public ::testing::TestWithParam<GoodCase> {};

TEST_P(FilterGoodInput, WritesTheseBytes) {
    const GoodCase& c = GetParam();
    ScratchFile job(WriteRaster(c.pages));
    const FilterRun run = RunFilterOnFile(job.Path());
    EXPECT_EQ(run.exitCode, 0) << run.messages;
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.messages.find("ERROR:"), std::string::npos) << run.messages;
    if (c.warning != nullptr) {
        EXPECT_NE(run.messages.find(c.warning), std::string::npos) << run.messages;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterGoodInput,
    ::testing::Values(
        GoodCase{"OnePageCutAtTheEnd",
                 {{GreyHeader(2), Concat({kLineA, LineB()})}},
                 Concat({kInit, Image(2, 2, {0xFF, 0xFF, 0xFF, 0x00}), kCut, kMark}),
                 nullptr},
        GoodCase{"TwoPagesOneCutAfterTheJob",
                 {{GreyHeader(1), kLineA}, {GreyHeader(1), LineB()}},
                 Concat({kInit, Image(2, 1, {0xFF, 0xFF}), kMark, Image(2, 1, {0xFF, 0x00}), kCut, kMark}),
                 nullptr},
        GoodCase{
            "TwoPagesCutAfterEach",
            {{GreyHeader(1, 1), kLineA}, {GreyHeader(1, 1), LineB()}},
            Concat({kInit, Image(2, 1, {0xFF, 0xFF}), kCut, kMark, Image(2, 1, {0xFF, 0x00}), kCut, kMark}),
            nullptr},
        GoodCase{"NoCut",
                 {{GreyHeader(1, 2), kLineA}},
                 Concat({kInit, Image(2, 1, {0xFF, 0xFF}), kMark}),
                 nullptr},
        // The blank end of a page is left out; a blank line between ink is not.
        GoodCase{"BlankEndTrimmed",
                 {{GreyHeader(4), Concat({kLineA, Bytes(16, 255), LineB(), Bytes(16, 255)})}},
                 Concat({kInit, Image(2, 3, {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00}), kCut, kMark}),
                 nullptr},
        // Wider than the printer: the right part is left out, with a warning.
        GoodCase{"ClippedToThePrinter",
                 {{[] {
                       cups_page_header2_t h = RasterHeader(24, 1);
                       h.cupsInteger[3] = 8;
                       return h;
                   }(),
                   Bytes(24, 0)}},
                 Concat({kInit, Image(1, 1, {0xFF}), kCut, kMark}),
                 "WARNING: page 1: the raster is 24 dots wide, the printer prints 8"},
        // Without the printer's width (a raster from elsewhere) the raster's own width is used.
        GoodCase{"OneBitBlackWithoutPrinterWidth",
                 {{RasterHeader(16, 1, CUPS_CSPACE_K, 1), {0x81, 0x7E}}},
                 Concat({kInit, Image(2, 1, {0x81, 0x7E}), kCut, kMark}),
                 nullptr}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    Bytes input;
    const char* error;  // the ERROR: line says this
    Bytes expectedOut;  // what still went to the printer
};

Bytes Truncated(Bytes bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(FilterBadInput, SaysWhyAndFails) {
    const BadCase& c = GetParam();
    ScratchFile job(c.input);
    const FilterRun run = RunFilterOnFile(job.Path());
    EXPECT_EQ(run.exitCode, 1) << run.messages;
    EXPECT_NE(run.messages.find(std::string("ERROR: ") + c.error), std::string::npos) << run.messages;
    EXPECT_EQ(run.out, c.expectedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterBadInput,
    ::testing::Values(
        BadCase{"Empty", {}, "the job holds no data", {}},
        BadCase{"NotRaster",
                {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'},
                "the job is not CUPS raster data (it starts with 25 50 44 46)",
                {}},
        // The sync word of a raster, then a header of zeros: no width, no height.
        BadCase{"BadFirstHeader",
                Concat({{'R', 'a', 'S', 't'}, Bytes(1796, 0)}),
                "the first page header of the raster cannot be read",
                {}},
        // The data stop after 3 of 10 lines: what came prints and is cut off.
        BadCase{"TruncatedPage", Truncated(WriteRaster({{GreyHeader(10), Bytes(160, 0)}}), 7 * 16),
                "page 1: the raster data end after line 3 of 10",
                Concat({kInit, Image(2, 3, Bytes(6, 0xFF)), kCut, kMark})},
        // A header that announces four thousand million lines and sends two: nothing is held for
        // the lines that never come.
        BadCase{"HugeHeight", WriteRaster({{GreyHeader(4000000000u), Bytes(32, 0)}}),
                "page 1: the raster data end after line 2 of 4000000000",
                Concat({kInit, Image(2, 2, Bytes(4, 0xFF)), kCut, kMark})},
        // Two million dots a line: refused before a line buffer is made for it.
        BadCase{"HugeWidth",
                WriteRaster({{RasterHeader(2000000, 1), {}}}),
                "page 1: lines of 2000000 bytes are more than the filter takes",
                {}},
        BadCase{"UnsupportedColourSpace",
                WriteRaster({{RasterHeader(16, 1, CUPS_CSPACE_CMYK, 8), Bytes(64, 0)}}),
                "page 1: raster of colour space 6 with 8 bits per colour (32 per pixel) is not supported",
                {}},
        // Bytes after the last page that are no page: damage, not the end of the job.
        BadCase{"GarbageAfterThePage", Concat({WriteRaster({{GreyHeader(1), kLineA}}), Bytes(100, 0x55)}),
                "page 2: the raster header after page 1 cannot be read",
                Concat({kInit, Image(2, 1, {0xFF, 0xFF}), kCut, kMark})}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(FilterArguments, WrongCountGivesUsage) {
    const FilterRun run = RunFilterWithArguments({"1", "user", "title"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.messages.find("Usage: "), std::string::npos) << run.messages;
    EXPECT_TRUE(run.out.empty());
}

TEST(FilterArguments, MissingJobFileIsNamed) {
    const FilterRun run = RunFilterOnFile("/nonexistent/job-file");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.messages.find("ERROR: cannot open the job file /nonexistent/job-file"), std::string::npos)
        << run.messages;
}

TEST(FilterArguments, ReadsStdinWithoutAFileArgument) {
    FilterProcess filter({"7", "user", "title", "1", ""});
    ASSERT_TRUE(filter.Started());
    ASSERT_TRUE(filter.Write(WriteRaster({{GreyHeader(1), kLineA}})));
    filter.CloseInput();
    const FilterRun run = filter.Finish(60000);
    EXPECT_EQ(run.exitCode, 0) << run.messages;
    EXPECT_EQ(run.out, Concat({kInit, Image(2, 1, {0xFF, 0xFF}), kCut, kMark}));
}

TEST(FilterCancel, SigtermEndsAtACommandBoundaryWithTheCut) {
    // A page of 1000 black lines, 576 dots wide, of which only two bands' worth arrive; the filter
    // writes them and waits for more. SIGTERM (a cancelled job) must end it at once, without the
    // rest of the page, with the cut and the page mark after whole commands.
    cups_page_header2_t header = RasterHeader(576, 1000);
    header.cupsInteger[3] = 576;
    const Bytes stream = WriteRaster({{header, Bytes(576 * 1000, 0)}});
    const size_t twoBands = 1796 + 4 + 576 * 2 * 128;  // sync word, header, 256 lines
    FilterProcess filter({"7", "user", "title", "1", ""});
    ASSERT_TRUE(filter.Started());
    ASSERT_TRUE(filter.Write(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(twoBands))));
    const Bytes band = Image(72, 128, Bytes(72 * 128, 0xFF));
    const Bytes expected = Concat({kInit, band, band});
    ASSERT_TRUE(filter.ReadAtLeast(expected.size(), 30000)) << "the two bands did not come";
    filter.Signal(SIGTERM);
    const FilterRun run = filter.Finish(30000);
    EXPECT_EQ(run.exitCode, 0) << run.messages;
    EXPECT_EQ(run.out, Concat({expected, kCut, kMark}));
    EXPECT_EQ(run.messages.find("ERROR:"), std::string::npos) << run.messages;
}

}  // namespace
}  // namespace qvx::test
