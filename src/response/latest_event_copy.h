// The answer of a read of the latest event of a kind, shared by the response and status managers.
#pragma once

#include <cstdint>

namespace qvx {

// Copies a stored payload (present false: nothing stored yet) into the caller's buffer. Returns 0,
// 0x80000008 when nothing is stored, 0x80000007 when the buffer is too small (its size in bytes is
// still filled), or 0x80000003 with neither buffer nor length pointer, or without an output buffer
// for a payload; the payload's length goes to returned in every case.
uint32_t CopyLatestEvent(bool present, const uint8_t* data, uint64_t length, void* output, uint64_t size,
                         uint64_t* returned);

}  // namespace qvx
