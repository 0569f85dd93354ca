// How the host side tells the device's replies apart: the first row whose header matches a reply
// decides its kind and its length. Kept as data here, apart from any other code, so that the
// emulator's replies are checked against the reply shapes and not against themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReplyShape {
    uint32_t event;
    size_t length;  // 0 when the bytes hold no complete reply of that row
};

// The first matching row at the front of the bytes; event 0 when no row matches.
ReplyShape ClassifyReply(const std::string& bytes);
// The events of the replies the bytes consist of, in order; a 0 ends the list when the rest is
// not a complete reply.
std::vector<uint32_t> ReplyEvents(const std::string& bytes);
