#include "model/xml_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qvx {
namespace {

bool Aligned(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t) == 0;
}

// Every block written full must keep what was written: a block handed out twice, or memory given
// back early, shows up as a pattern overwritten by a later allocation.
TEST(XmlArena, AllocationsAreAlignedDistinctAndKeepTheirBytesAcrossBlocks) {
    CXMLArena arena;
    struct Piece {
        unsigned char* at;
        size_t size;
        unsigned char fill;
    };
    std::vector<Piece> pieces;
    const size_t sizes[] = {1, 7, 16, 24, 520, 3000, 5000};  // some larger than the first block
    for (int i = 0; i < 2000; ++i) {
        const size_t size = sizes[i % 7];
        auto* at = static_cast<unsigned char*>(arena.Allocate(size));
        ASSERT_NE(at, nullptr);
        ASSERT_TRUE(Aligned(at)) << i;
        std::memset(at, i & 0xFF, size);
        pieces.push_back({at, size, static_cast<unsigned char>(i & 0xFF)});
    }
    for (const Piece& p : pieces) {
        for (size_t j = 0; j < p.size; ++j) {
            ASSERT_EQ(p.at[j], p.fill);
        }
    }
    // Doubling blocks: about 4 MB in a handful of blocks, not one per allocation.
    EXPECT_GT(arena.BlockCount(), 1u);
    EXPECT_LT(arena.BlockCount(), 16u);
    EXPECT_GE(arena.BytesUsed(), 2000u * 1);
}

TEST(XmlArena, RequestBeyondTheLargestBlockGetsABlockOfItsOwn) {
    CXMLArena arena;
    const size_t big = CXMLArena::kLargestBlockBytes * 3 + 5;
    auto* at = static_cast<unsigned char*>(arena.Allocate(big));
    ASSERT_NE(at, nullptr);
    at[0] = 1;
    at[big - 1] = 2;
    auto* after = static_cast<unsigned char*>(arena.Allocate(8));
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after + 8 <= at || after >= at + big);
}

TEST(XmlArena, ReleaseGivesEverythingBackAndTheArenaServesAgain) {
    CXMLArena arena;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_NE(arena.Allocate(100), nullptr);
    }
    arena.Release();
    EXPECT_EQ(arena.BlockCount(), 0u);
    EXPECT_EQ(arena.BytesUsed(), 0u);
    EXPECT_NE(arena.Allocate(0), nullptr);  // even an empty request gets a distinct address
    EXPECT_EQ(arena.BlockCount(), 1u);
    EXPECT_EQ(arena.Allocate(SIZE_MAX), nullptr);  // cannot be had: nothing changes
    EXPECT_EQ(arena.BlockCount(), 1u);
}

}  // namespace
}  // namespace qvx
