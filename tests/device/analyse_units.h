// Drives CAnalyseCommand over a byte stream cut into pieces and collects the units it delimits,
// as the send engine and the analyse tool do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/analyse_command.h"

namespace qvxtest {

struct Unit {
    uint32_t length = 0;
    uint32_t type = 0;
    int result = 0;  // 0 delimited, 3 unrecognised, 2 still unfinished when the stream ended
    uint32_t owed = 0;
    bool operator==(const Unit&) const = default;
};

inline std::string ToString(const std::vector<Unit>& units) {
    std::string text;
    for (const Unit& unit : units) {
        text += "{" + std::to_string(unit.length) + " t" + std::to_string(unit.type) + " r" +
                std::to_string(unit.result);
        if (unit.result == 2)
            text += " owed " + std::to_string(unit.owed);
        text += "} ";
    }
    return text;
}

inline std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (const char* p = text; *p != 0; ++p) {
        int v = -1;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(uint8_t(high * 16 + v));
            high = -1;
        }
    }
    return bytes;
}

// Feeds bytes in pieces that end at the given offsets (ascending; the end is implied). Each
// piece is copied into a buffer of exactly its size, so a read beyond it is caught by the
// address sanitizer. False in *consistent when consumed and next ever disagree.
inline std::vector<Unit> FeedUnits(qvx::CAnalyseCommand& analyser, const std::vector<uint8_t>& bytes,
                                   const std::vector<size_t>& cuts, bool* consistent = nullptr) {
    std::vector<Unit> units;
    Unit current;
    size_t begin = 0;
    bool ok = true;
    for (size_t piece = 0; piece <= cuts.size(); ++piece) {
        const size_t end = piece < cuts.size() ? cuts[piece] : bytes.size();
        if (end <= begin)
            continue;
        std::vector<uint8_t> copy(bytes.begin() + long(begin), bytes.begin() + long(end));
        const uint8_t* at = copy.data();
        uint32_t left = uint32_t(copy.size());
        while (left != 0) {
            uint32_t type = 99, consumed = 0;
            const uint8_t* next = reinterpret_cast<const uint8_t*>(1);
            const int result = analyser.Analyse(at, left, &type, &consumed, &next);
            if (result == 1 || consumed > left) {
                ok = false;
                break;
            }
            if ((consumed == left) != (next == nullptr) || (next != nullptr && next != at + consumed))
                ok = false;
            current.length += consumed;
            if (result == 3 || (result == 0 && !analyser.InCommand())) {
                current.type = type;
                current.result = result;
                units.push_back(current);
                current = Unit{};
            } else if (result == 2 && consumed != left) {
                ok = false;
            }
            at += consumed;
            left -= consumed;
        }
        begin = end;
    }
    if (current.length != 0 || analyser.InCommand()) {
        current.result = 2;
        current.owed = analyser.GetOwed();
        units.push_back(current);
    }
    if (consistent != nullptr)
        *consistent = ok;
    return units;
}

}  // namespace qvxtest
