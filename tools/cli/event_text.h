// Words for the events that the library delivers, for people reading the tool's output.
#pragma once

#include <cstdint>
#include <string>

// "readiness: ready", "automatic status: cover open, paper near end", "received: 14 10 00 0f" ...
std::string DescribeEvent(uint32_t kind, const void* data, uint32_t size);
// The words for a 4-byte automatic status block.
std::string DescribeAutoStatus(const uint8_t* block, uint32_t size);
std::string Hex(const void* data, uint32_t size, uint32_t maxBytes = 32);
