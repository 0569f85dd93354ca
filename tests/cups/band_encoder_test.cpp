// The band encoder byte for byte: pages of 1-bit lines in, printer commands out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "band_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// GS v 0 in normal density, the way the printer reads it: width in bytes, height in lines.
Bytes Image(uint32_t widthBytes, const Bytes& rows) {
    const uint32_t lines = static_cast<uint32_t>(rows.size() / widthBytes);
    Bytes out = {0x1D,
                 0x76,
                 0x30,
                 0x00,
                 static_cast<uint8_t>(widthBytes % 256),
                 static_cast<uint8_t>(widthBytes / 256),
                 static_cast<uint8_t>(lines % 256),
                 static_cast<uint8_t>(lines / 256)};
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

const Bytes kCut = {0x1D, 0x56, 0x42, 0x00};
const Bytes kMark = {0x17};

// Feeds the lines (widthBytes each) as one page and returns everything the encoder wrote.
Bytes EncodePage(uint32_t widthBytes, const Bytes& lines, bool keepBlankEnd, bool cut) {
    CBandEncoder encoder;
    Bytes out;
    encoder.StartPage(widthBytes, keepBlankEnd);
    for (size_t at = 0; at + widthBytes <= lines.size(); at += widthBytes) {
        encoder.AddLine(lines.data() + at, out);
    }
    encoder.EndPage(cut, out);
    return out;
}

std::string HexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
        text += ' ';
    }
    return text;
}

TEST(BandEncoder, JobStartsFromThePrintersDefaults) {
    Bytes out;
    CBandEncoder::StartJob(out);
    EXPECT_EQ(out, (Bytes{0x1B, 0x40}));
}

TEST(BandEncoder, ImageCommandCarriesWidthInBytesAndHeightInLines) {
    // 300 bytes x 2 lines: both counts need their high byte.
    Bytes rows(600);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i] = static_cast<uint8_t>(i * 7);
    }
    Bytes out;
    CBandEncoder::AppendImage(rows.data(), 300, 2, out);
    ASSERT_EQ(out.size(), 8u + 600u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x1D, 0x76, 0x30, 0x00, 0x2C, 0x01, 0x02, 0x00}));
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), rows);
}

struct PageCase {
    const char* name;
    Bytes lines;  // two bytes a line
    bool keepBlankEnd;
    bool cut;
    Bytes expected;
};

class BandEncoderPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(BandEncoderPages, WritesTheExpectedBytes) {
    const PageCase& c = GetParam();
    const Bytes out = EncodePage(2, c.lines, c.keepBlankEnd, c.cut);
    EXPECT_EQ(out, c.expected) << "got " << HexOf(out) << "\nwanted " << HexOf(c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BandEncoderPages,
    ::testing::Values(
        PageCase{"InkLinesOneBandCutMark",
                 {0x80, 0x01, 0xFF, 0x00},
                 false,
                 true,
                 Concat({Image(2, {0x80, 0x01, 0xFF, 0x00}), kCut, kMark})},
        PageCase{"NoCutOnlyTheMark", {0x80, 0x01}, false, false, Concat({Image(2, {0x80, 0x01}), kMark})},
        // Blank lines between lines with ink are part of the picture and print.
        PageCase{"BlankLinesInsideThePagePrint",
                 {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08},
                 false,
                 false,
                 Concat({Image(2, {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}), kMark})},
        // The blank end of a page is left out: the receipt ends where its content ends.
        PageCase{"BlankEndLeftOut",
                 {0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
                 false,
                 true,
                 Concat({Image(2, {0x10, 0x00}), kCut, kMark})},
        PageCase{"BlankEndKeptWhenAsked",
                 {0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
                 true,
                 true,
                 Concat({Image(2, {0x10, 0x00, 0x00, 0x00, 0x00, 0x00}), kCut, kMark})},
        PageCase{"BlankPageIsJustCutAndMark", {0x00, 0x00, 0x00, 0x00}, false, true, Concat({kCut, kMark})},
        PageCase{"BlankPageKeptFeedsItsLength",
                 {0x00, 0x00, 0x00, 0x00},
                 true,
                 false,
                 Concat({Image(2, {0x00, 0x00, 0x00, 0x00}), kMark})},
        PageCase{"EmptyPage", {}, false, true, Concat({kCut, kMark})}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST(BandEncoder, LongPagesGoOutInBandsAsTheLinesArrive) {
    // kBandLines + 3 lines with ink: the first band is written as soon as it is full, the rest at
    // the page end.
    const uint32_t total = CBandEncoder::kBandLines + 3;
    Bytes lines(total);
    for (uint32_t i = 0; i < total; ++i) {
        lines[i] = static_cast<uint8_t>(i | 1);
    }
    CBandEncoder encoder;
    Bytes out;
    encoder.StartPage(1, false);
    for (uint32_t i = 0; i < CBandEncoder::kBandLines - 1; ++i) {
        encoder.AddLine(&lines[i], out);
    }
    EXPECT_TRUE(out.empty()) << "a band goes out only when it is full";
    encoder.AddLine(&lines[CBandEncoder::kBandLines - 1], out);
    const Bytes firstBand = Image(1, Bytes(lines.begin(), lines.begin() + CBandEncoder::kBandLines));
    EXPECT_EQ(out, firstBand);
    for (uint32_t i = CBandEncoder::kBandLines; i < total; ++i) {
        encoder.AddLine(&lines[i], out);
    }
    encoder.EndPage(true, out);
    EXPECT_EQ(out, Concat({firstBand, Image(1, Bytes(lines.begin() + CBandEncoder::kBandLines, lines.end())),
                           kCut, kMark}));
    EXPECT_EQ(encoder.LinesSent(), total);
}

TEST(BandEncoder, BlankRunAcrossABandBoundaryPrintsWhenInkFollows) {
    // One line with ink, kBandLines blank lines, one line with ink: 1 + kBandLines + 1 lines in two
    // bands, the blank ones included.
    CBandEncoder encoder;
    Bytes out;
    const uint8_t ink = 0x42;
    const uint8_t blank = 0x00;
    encoder.StartPage(1, false);
    encoder.AddLine(&ink, out);
    for (uint32_t i = 0; i < CBandEncoder::kBandLines; ++i) {
        encoder.AddLine(&blank, out);
    }
    EXPECT_TRUE(out.empty()) << "blank lines wait until it is known whether ink follows";
    encoder.AddLine(&ink, out);
    encoder.EndPage(false, out);
    Bytes first(CBandEncoder::kBandLines, 0x00);
    first[0] = ink;
    EXPECT_EQ(out, Concat({Image(1, first), Image(1, {0x00, ink}), kMark}));
}

TEST(BandEncoder, EveryPageStandsOnItsOwn) {
    // A page left unfinished (trailing blank lines, a partial band) leaves nothing behind for
    // the next: StartPage begins afresh.
    CBandEncoder encoder;
    Bytes out;
    const uint8_t ink = 0x01;
    const uint8_t blank = 0x00;
    encoder.StartPage(1, false);
    encoder.AddLine(&ink, out);
    encoder.AddLine(&blank, out);
    encoder.EndPage(false, out);
    encoder.StartPage(1, false);
    encoder.AddLine(&ink, out);
    encoder.EndPage(true, out);
    EXPECT_EQ(out, Concat({Image(1, {ink}), kMark, Image(1, {ink}), kCut, kMark}));
}

}  // namespace
