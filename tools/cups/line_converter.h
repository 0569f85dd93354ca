// Turns one raster line of the input's format into a 1-bit line for the printer (top bit the
// leftmost dot, 1 = black), clipped or padded to the printer's width. Thermal receipt printers
// put a dot or none, with no darkness that a command could set in any shipped model, so grey
// input is reduced here: by a threshold, by an ordered dither or by error diffusion. Pure and
// deterministic: the same lines in give the same dots out.
#pragma once

#include <cstdint>
#include <vector>

class CLineConverter {
  public:
    // What a pixel of the input is.
    enum class Format {
        kBlack1,  // 1 bit, 1 = black (colour space K)
        kWhite1,  // 1 bit, 1 = white (W, SW)
        kBlack8,  // 8 bits, 255 = black (K)
        kWhite8,  // 8 bits, 255 = white (W, SW)
        kRgb8,    // 3 x 8 bits, chunky (RGB, SRGB, ADOBERGB)
    };
    enum class Dither {
        kThreshold = 0,  // half ink and more is a dot: crisp text, no grey
        kOrdered = 1,    // 8 x 8 Bayer matrix: even grey, no wandering patterns
        kDiffusion = 2,  // Floyd-Steinberg: finest grey for pictures
    };

    CLineConverter(Format format, uint32_t inputDots, uint32_t outputDots, Dither dither);
    virtual ~CLineConverter();

    // Bytes of one input line and of one output line.
    uint32_t InputBytes() const;
    uint32_t OutputBytes() const { return (outputDots + 7) / 8; }

    // Converts the next line of the page (InputBytes() bytes) into out (OutputBytes() bytes).
    void Convert(const uint8_t* in, uint8_t* out);

  private:
    // Ink of dot x of the line: 0 none .. 255 full.
    int Ink(const uint8_t* in, uint32_t x) const;
    bool Dot(int ink, uint32_t x);

    Format format;
    uint32_t inputDots;
    uint32_t outputDots;
    Dither dither;
    uint32_t row = 0;
    // Diffusion: the error carried into this line and into the next, one slot of margin each side.
    std::vector<int> errorThis;
    std::vector<int> errorNext;
};
