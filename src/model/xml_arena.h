// The memory of one parsed document: nodes, attributes and their texts are carved out of a few
// large blocks and given back all at once, so a document of thousands of elements costs a handful
// of allocations and freeing it walks a short list of blocks instead of the tree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvx {

class CXMLArena {
  public:
    CXMLArena() = default;
    virtual ~CXMLArena();
    CXMLArena(const CXMLArena&) = delete;
    CXMLArena& operator=(const CXMLArena&) = delete;

    // bytes of uninitialised memory aligned for any object of the tree, valid until Release; null
    // when out of memory (the arena is unchanged then).
    void* Allocate(size_t bytes);
    // Gives every block back.
    void Release();
    // The first block of an empty arena is made for exactly bytes (at least): for a tree whose
    // size is known, one block of its size instead of the growing ones.
    void Reserve(size_t bytes);

    // Blocks held and bytes handed out since the last Release, for tests and measurements.
    size_t BlockCount() const { return blockCount; }
    size_t BytesUsed() const { return bytesUsed; }

    // The first block is small, so that a short property list costs little; each further block
    // doubles, up to the largest, so that a large database needs few of them.
    static constexpr size_t kFirstBlockBytes = 4096;
    static constexpr size_t kLargestBlockBytes = size_t(1) << 20;

  private:
    struct Block {
        Block* previous;
        size_t size;  // usable bytes after the header
    };
    bool AddBlock(size_t atLeast);

    Block* current = nullptr;
    unsigned char* next = nullptr;  // free memory of the current block
    size_t left = 0;                // bytes free from next
    size_t nextBlockBytes = kFirstBlockBytes;
    size_t blockCount = 0;
    size_t bytesUsed = 0;
};

}  // namespace qvx
