// The line converter: every input format to 1-bit dots, the printer's width, the three dithers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "line_converter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Format = CLineConverter::Format;
using Dither = CLineConverter::Dither;

Bytes ConvertLine(Format format, uint32_t inputDots, uint32_t outputDots, Dither dither, const Bytes& in) {
    CLineConverter converter(format, inputDots, outputDots, dither);
    EXPECT_EQ(converter.InputBytes(), in.size());
    Bytes out(converter.OutputBytes(), 0xAA);
    converter.Convert(in.data(), out.data());
    return out;
}

struct LineCase {
    const char* name;
    Format format;
    uint32_t inputDots;
    uint32_t outputDots;
    Bytes in;
    Bytes expected;
};

class LineFormats : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineFormats, ThresholdGivesTheseDots) {
    const LineCase& c = GetParam();
    EXPECT_EQ(ConvertLine(c.format, c.inputDots, c.outputDots, Dither::kThreshold, c.in), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFormats,
    ::testing::Values(
        LineCase{"Black1PassesThrough", Format::kBlack1, 16, 16, {0xA5, 0x0F}, {0xA5, 0x0F}},
        LineCase{"White1IsInverted", Format::kWhite1, 16, 16, {0xA5, 0x0F}, {0x5A, 0xF0}},
        // Half ink and more is a dot: 127 of 255 white is 128 ink.
        LineCase{"White8", Format::kWhite8, 8, 8, {0, 255, 127, 128, 255, 0, 0, 255}, {0xA6}},
        LineCase{"Black8", Format::kBlack8, 8, 8, {255, 0, 128, 127, 255, 0, 0, 255}, {0xA9}},
        // Pure red has luma 76, so 179 ink: a dot; pure blue 29 luma: a dot; yellow 226: none.
        LineCase{
            "Rgb8ByLuma", Format::kRgb8, 4, 8, {255, 0, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255}, {0xC0}},
        // Wider input: the dots beyond the printer's width are left out.
        LineCase{"ClippedToThePrintWidth", Format::kBlack1, 24, 12, {0xFF, 0xFF, 0xFF}, {0xFF, 0xF0}},
        // Narrower input: the rest of the printer's width stays white.
        LineCase{"PaddedWhite", Format::kWhite8, 4, 16, {0, 0, 0, 0}, {0xF0, 0x00}},
        // A width that is not a whole byte: the unused low bits of the last byte are 0.
        LineCase{"PartialLastByte", Format::kBlack1, 10, 10, {0xFF, 0xFF}, {0xFF, 0xC0}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Dots set in a square field of uniform grey (kWhite8 value white), size x size lines.
int DotsInField(Dither dither, uint8_t white, uint32_t size) {
    CLineConverter converter(Format::kWhite8, size, size, dither);
    const Bytes in(size, white);
    Bytes out(converter.OutputBytes());
    int dots = 0;
    for (uint32_t y = 0; y < size; ++y) {
        converter.Convert(in.data(), out.data());
        for (uint8_t b : out) {
            dots += __builtin_popcount(b);
        }
    }
    return dots;
}

TEST(LineConverter, PaperWhiteAndFullBlackStayExactInEveryDither) {
    for (Dither dither : {Dither::kThreshold, Dither::kOrdered, Dither::kDiffusion}) {
        EXPECT_EQ(DotsInField(dither, 255, 64), 0) << static_cast<int>(dither);
        EXPECT_EQ(DotsInField(dither, 0, 64), 64 * 64) << static_cast<int>(dither);
    }
}

TEST(LineConverter, ThresholdHasNoGrey) {
    EXPECT_EQ(DotsInField(Dither::kThreshold, 128, 64), 0);     // 127 ink
    EXPECT_EQ(DotsInField(Dither::kThreshold, 127, 64), 4096);  // 128 ink
}

TEST(LineConverter, OrderedDitherGivesTheGreyExactlyPerCell) {
    // Ink g sets the dots of the 8 x 8 matrix whose order is below g / 4 (rounded): 25 %, 50 %
    // and 75 % grey give 16, 32 and 48 of 64 dots in every cell.
    for (const auto& [white, perCell] :
         std::vector<std::pair<uint8_t, int>>{{191, 16}, {127, 32}, {63, 48}}) {
        EXPECT_EQ(DotsInField(Dither::kOrdered, white, 8), perCell) << int(white);
        EXPECT_EQ(DotsInField(Dither::kOrdered, white, 64), perCell * 64) << int(white);
    }
}

TEST(LineConverter, DiffusionKeepsTheAverageInk) {
    // Over a field the dots make up the grey to within 1 %.
    const uint32_t size = 128;
    for (int white : {32, 96, 160, 224}) {
        const double wanted = (255.0 - white) / 255.0 * size * size;
        EXPECT_NEAR(DotsInField(Dither::kDiffusion, static_cast<uint8_t>(white), size), wanted,
                    size * size * 0.01)
            << white;
    }
}

TEST(LineConverter, DiffusionCarriesTheErrorIntoTheNextLine) {
    // Each page's converter starts without error, so two agree line by line; within one, the
    // second line of the same grey differs from the first because the error moved down.
    const uint32_t width = 32;
    const Bytes grey(width, 170);
    CLineConverter first(Format::kWhite8, width, width, Dither::kDiffusion);
    CLineConverter second(Format::kWhite8, width, width, Dither::kDiffusion);
    Bytes a1(4), a2(4), b1(4), b2(4);
    first.Convert(grey.data(), a1.data());
    first.Convert(grey.data(), a2.data());
    second.Convert(grey.data(), b1.data());
    second.Convert(grey.data(), b2.data());
    EXPECT_EQ(a1, b1);
    EXPECT_EQ(a2, b2);
    EXPECT_NE(a1, a2);
}

}  // namespace
