/*
 * Reduces raster lines to 1-bit printer lines, one Convert call per line from the top of the page
 * down. Each dot goes through Ink, which brings the input formats to one scale of 0 to 255, and
 * then through Dot, which decides black or white. Ordered dither and diffusion carry state from
 * line to line in row and the error buffers, so a new page needs a new object.
 */
#include "line_converter.h"

#include <algorithm>
#include <cstring>

namespace {

// Bayer order of an 8 x 8 matrix; a dot is set where the ink exceeds (order + 0.5) * 4.
constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

}  // namespace

CLineConverter::CLineConverter(Format f, uint32_t in, uint32_t out, Dither d)
    : format(f), inputDots(in), outputDots(out), dither(d) {
    if (dither == Dither::kDiffusion) {
        errorThis.assign(static_cast<size_t>(outputDots) + 2, 0);
        errorNext.assign(static_cast<size_t>(outputDots) + 2, 0);
    }
}

CLineConverter::~CLineConverter() = default;

uint32_t CLineConverter::InputBytes() const {
    switch (format) {
        case Format::kBlack1:
        case Format::kWhite1:
            return (inputDots + 7) / 8;
        case Format::kBlack8:
        case Format::kWhite8:
            return inputDots;
        case Format::kRgb8:
            return inputDots * 3;
    }
    return 0;
}

int CLineConverter::Ink(const uint8_t* in, uint32_t x) const {
    if (x >= inputDots) {
        return 0;  // beyond the input's width the paper stays white
    }
    switch (format) {
        case Format::kBlack1:
            return (in[x / 8] >> (7 - x % 8) & 1) != 0 ? 255 : 0;
        case Format::kWhite1:
            return (in[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 255;
        case Format::kBlack8:
            return in[x];
        case Format::kWhite8:
            return 255 - in[x];
        case Format::kRgb8: {
            // Pure red gives (76245 + 500) / 1000 = 76, so its ink is 179; the 500 rounds to the
            // nearest value.
            const uint8_t* p = in + static_cast<size_t>(x) * 3;
            // Rec. 601 luma in integers: the weights add up to 1000.
            return 255 - (p[0] * 299 + p[1] * 587 + p[2] * 114 + 500) / 1000;
        }
    }
    return 0;
}

bool CLineConverter::Dot(int ink, uint32_t x) {
    switch (dither) {
        case Dither::kThreshold:
            return ink >= 128;
        case Dither::kOrdered:
            // Ink 128 gives 256, which exceeds order * 8 + 4 for orders 0 to 31, so half of the 64
            // dots are set.
            return ink * 2 > kBayer[row % 8][x % 8] * 8 + 4;
        case Dither::kDiffusion: {
            // Slot x + 1 belongs to dot x, so the neighbours of the first and last dot fall into
            // the margins without a test.
            const int wanted = ink + errorThis[x + 1];
            const bool dot = wanted >= 128;
            // Ink 100 with nothing carried in sets no dot and shares out 43, 18, 31 and 6; the
            // integer divisions drop the remaining 2.
            const int error = wanted - (dot ? 255 : 0);
            // Floyd-Steinberg weights 7, 3, 5, 1 (sixteenths): right, below left, below, below right.
            errorThis[x + 2] += error * 7 / 16;
            errorNext[x] += error * 3 / 16;
            errorNext[x + 1] += error * 5 / 16;
            errorNext[x + 2] += error / 16;
            return dot;
        }
    }
    return false;
}

void CLineConverter::Convert(const uint8_t* in, uint8_t* out) {
    std::memset(out, 0, OutputBytes());
    for (uint32_t x = 0; x < outputDots; ++x) {
        if (Dot(Ink(in, x), x)) {
            out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    if (dither == Dither::kDiffusion) {
        // The error pushed down becomes the next line's own. The other buffer must be zeroed,
        // because Dot adds to what it finds there.
        errorThis.swap(errorNext);
        std::fill(errorNext.begin(), errorNext.end(), 0);
    }
    ++row;
}
