// A read-only look at the bytes stored in the receive buffer, front first: the ring's stored run
// in at most two parts. The view is valid while the buffer's lock is held and nothing is added or
// removed; the response step reads nothing else.
#pragma once

#include <cstdint>
#include <cstring>

namespace qvx {

struct ReceivedBytes {
    const uint8_t* first = nullptr;
    uint32_t firstLength = 0;
    const uint8_t* second = nullptr;  // the part that wrapped to the start of the storage
    uint32_t secondLength = 0;

    uint32_t Size() const { return firstLength + secondLength; }
    uint8_t At(uint32_t index) const {
        return index < firstLength ? first[index] : second[index - firstLength];
    }

    // True and the little-endian value of count (1 to 4) bytes at offset when all are stored.
    bool Value(uint64_t offset, uint32_t count, uint32_t* value) const {
        if (offset + count > Size())
            return false;
        uint32_t result = 0;
        for (uint32_t i = 0; i < count && i < 4; ++i)
            result |= uint32_t(At(uint32_t(offset) + i)) << (8 * i);
        *value = result;
        return true;
    }

    // True and the index of the first stored zero byte.
    bool FindZero(uint32_t* index) const {
        const void* zero = firstLength != 0 ? std::memchr(first, 0, firstLength) : nullptr;
        if (zero != nullptr) {
            *index = uint32_t(static_cast<const uint8_t*>(zero) - first);
            return true;
        }
        zero = secondLength != 0 ? std::memchr(second, 0, secondLength) : nullptr;
        if (zero == nullptr)
            return false;
        *index = firstLength + uint32_t(static_cast<const uint8_t*>(zero) - second);
        return true;
    }

    // Copies the first count bytes (count <= Size()).
    void CopyFront(uint8_t* out, uint32_t count) const {
        uint32_t head = count < firstLength ? count : firstLength;
        if (head != 0)
            std::memcpy(out, first, head);
        if (count > head)
            std::memcpy(out + head, second, count - head);
    }
};

}  // namespace qvx
