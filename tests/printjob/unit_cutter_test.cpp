// The job's data in pieces of whole commands, however they arrive: no command is ever split
// between two pieces, a page ends its piece with its mark, and nothing is lost or added.
#include "unit_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// A GS v 0 image of w bytes x h lines, filled with a byte that is also a command prefix (GS),
// so that an analyser that lost track of the image would take its data for commands.
std::string Image(int w, int h) {
    std::string image =
        "\x1d"
        "v0\x00"s;
    image += char(w & 0xFF);
    image += char(w >> 8);
    image += char(h & 0xFF);
    image += char(h >> 8);
    image += std::string(size_t(w) * h, '\x1d');
    return image;
}

struct Piece {
    std::string bytes;
    bool pageEnd;
};

// Feeds data in slices of `slice` bytes and takes every piece that is due after each slice.
std::vector<Piece> Cut(const std::string& data, size_t slice) {
    printjob::CUnitCutter cutter;
    std::vector<Piece> pieces;
    std::string piece;
    bool pageEnd = false;
    for (size_t at = 0; at < data.size(); at += slice) {
        cutter.Append(data.data() + at, std::min(slice, data.size() - at));
        while (cutter.TakePiece(&piece, false, &pageEnd))
            pieces.push_back({piece, pageEnd});
    }
    while (cutter.TakePiece(&piece, true, &pageEnd))
        pieces.push_back({piece, pageEnd});
    return pieces;
}

std::string Joined(const std::vector<Piece>& pieces) {
    std::string all;
    for (const Piece& piece : pieces)
        all += piece.bytes;
    return all;
}

TEST(UnitCutter, PagesEndTheirPiecesWhateverTheSlices) {
    const std::string page1 = "\x1b@"s + Image(48, 20) + "TOTAL 2.50\n\x1dV\x42\x00\x17"s;
    const std::string page2 = Image(72, 3) + "\x1dV\x42\x00\x17"s;
    const std::string data = page1 + page2;
    for (size_t slice : {size_t(1), size_t(3), size_t(9), size_t(100), data.size()}) {
        const std::vector<Piece> pieces = Cut(data, slice);
        ASSERT_EQ(pieces.size(), 2u) << "slice " << slice;
        EXPECT_EQ(pieces[0].bytes, page1) << "slice " << slice;
        EXPECT_TRUE(pieces[0].pageEnd);
        EXPECT_EQ(pieces[1].bytes, page2) << "slice " << slice;
        EXPECT_TRUE(pieces[1].pageEnd);
    }
}

TEST(UnitCutter, AnEtbInsideImageDataEndsNoPage) {
    std::string image = Image(2, 2);
    image.replace(image.size() - 4, 4, "\x17\x17\x17\x17");
    const std::string data = image + "after\n\x17"s;
    const std::vector<Piece> pieces = Cut(data, 5);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bytes, data);
}

TEST(UnitCutter, LongPagesGoInPiecesOfWholeCommands) {
    // Bands of 9000 bytes arriving in slices: a piece is due once whole bands pass the piece
    // size, and each piece ends exactly at a band's end. (A page that is there whole goes whole.)
    const std::string band = Image(72, 125);
    std::string data;
    for (int i = 0; i < 20; ++i)
        data += band;
    data += "\x17"s;
    for (size_t slice : {size_t(4096), size_t(65536)}) {
        const std::vector<Piece> pieces = Cut(data, slice);
        ASSERT_GE(pieces.size(), 2u) << "slice " << slice;
        EXPECT_EQ(Joined(pieces), data);
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].bytes.size() % band.size(), 0u) << "piece " << i << " splits a band";
            EXPECT_GE(pieces[i].bytes.size(), printjob::CUnitCutter::kPieceBytes);
            EXPECT_FALSE(pieces[i].pageEnd);
        }
        EXPECT_TRUE(pieces.back().pageEnd);
    }
}

TEST(UnitCutter, TheEndGivesWhatIsLeftAnUnfinishedCommandToo) {
    const struct {
        const char* name;
        std::string data;
        size_t pieces;
    } cases[] = {
        {"text without a page mark", "receipt\n", 1},
        {"an image cut short", Image(10, 10).substr(0, 40), 1},
        {"a page, then text", "a\n\x17"s + "b\n", 2},
        {"nothing", "", 0},
    };
    for (const auto& c : cases) {
        const std::vector<Piece> pieces = Cut(c.data, 7);
        EXPECT_EQ(pieces.size(), c.pieces) << c.name;
        EXPECT_EQ(Joined(pieces), c.data) << c.name;
        if (!pieces.empty()) {
            EXPECT_FALSE(pieces.back().pageEnd) << c.name;
        }
    }
}

}  // namespace
