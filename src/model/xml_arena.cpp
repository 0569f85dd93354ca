/*
 * Carves requests off the current block by advancing a pointer, chaining a new block in front when
 * one doesn't fit. Single allocations can't be returned; Release frees the chain and leaves the
 * arena reusable.
 */
#include "model/xml_arena.h"

#include <new>

namespace qvx {

namespace {
constexpr size_t kAlignment = alignof(std::max_align_t);

constexpr size_t RoundUp(size_t bytes) {
    return (bytes + kAlignment - 1) & ~(kAlignment - 1);
}
constexpr size_t kHeaderBytes = RoundUp(sizeof(void*) + sizeof(size_t));
}  // namespace

CXMLArena::~CXMLArena() {
    Release();
}

bool CXMLArena::AddBlock(size_t atLeast) {
    size_t size = nextBlockBytes;
    // With nextBlockBytes at 4096, a request of 5000 gets a block of 8192.
    while (size < atLeast && size < kLargestBlockBytes) {
        size *= 2;
    }
    if (size < atLeast) {
        size = atLeast;  // a single request beyond the largest block gets a block of its own
    }
    void* memory = ::operator new(kHeaderBytes + size, std::nothrow);
    if (memory == nullptr) {
        return false;
    }
    Block* block = static_cast<Block*>(memory);
    block->previous = current;
    block->size = size;
    current = block;
    // Whatever was left of the former block is abandoned until Release.
    next = static_cast<unsigned char*>(memory) + kHeaderBytes;
    left = size;
    ++blockCount;
    if (nextBlockBytes < kLargestBlockBytes) {
        nextBlockBytes *= 2;
    }
    return true;
}

void* CXMLArena::Allocate(size_t bytes) {
    const size_t rounded = RoundUp(bytes == 0 ? 1 : bytes);
    // Sizes near the maximum round to 0, which would pass the check against left.
    if (rounded < bytes) {
        return nullptr;  // wrapped around
    }
    if (rounded > left && !AddBlock(rounded)) {
        return nullptr;
    }
    void* result = next;
    next += rounded;
    left -= rounded;
    bytesUsed += rounded;
    return result;
}

void CXMLArena::Reserve(size_t bytes) {
    // Zero is ignored because doubling in AddBlock would never leave 0.
    if (current == nullptr && bytes > 0) {
        nextBlockBytes = bytes;
    }
}

void CXMLArena::Release() {
    while (current != nullptr) {
        // The link lives inside the block, so it must be read before the delete.
        Block* previous = current->previous;
        ::operator delete(static_cast<void*>(current));
        current = previous;
    }
    next = nullptr;
    left = 0;
    nextBlockBytes = kFirstBlockBytes;
    blockCount = 0;
    bytesUsed = 0;
}

}  // namespace qvx
