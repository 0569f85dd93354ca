// Whatever a client sends, the command analyser puts every byte into exactly one unit, cuts the
// same bytes into the same units however they are split into calls, agrees with the engine's
// chunk cut, and reads nothing outside the bytes it is given (each piece lives in a buffer of
// exactly its size, so the address sanitizer sees any read beyond it).
//
// Input: the first byte chooses how the rest is split into calls; the rest is the print data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/analyse_command.h"
#include "device/analyse_units.h"

namespace {

using qvx::CAnalyseCommand;

std::vector<size_t> Cuts(uint8_t choice, size_t size) {
    std::vector<size_t> cuts;
    if (size < 2)
        return cuts;
    switch (choice % 4) {
        case 0:  // byte by byte
            for (size_t at = 1; at < size; ++at)
                cuts.push_back(at);
            break;
        case 1:  // one cut
            cuts.push_back(1 + choice % (size - 1));
            break;
        default: {  // pieces of a pseudo-random length
            uint32_t state = choice * 2654435761u + uint32_t(size);
            for (size_t at = 0;;) {
                state = state * 1103515245u + 12345u;
                at += 1 + (state >> 16) % (choice % 2 == 0 ? 7 : 97);
                if (at >= size)
                    break;
                cuts.push_back(at);
            }
            break;
        }
    }
    return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    const std::vector<uint8_t> bytes(data + 1, data + size);

    CAnalyseCommand whole;
    bool consistent = false;
    const auto units = qvxtest::FeedUnits(whole, bytes, {}, &consistent);
    if (!consistent)
        std::abort();
    uint64_t total = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].length == 0 || (units[i].result == 2 && i + 1 != units.size()))
            std::abort();
        total += units[i].length;
    }
    if (total != bytes.size())
        std::abort();

    CAnalyseCommand split;
    if (qvxtest::FeedUnits(split, bytes, Cuts(choice, bytes.size()), &consistent) != units || !consistent)
        std::abort();
    if (split.GetOwed() != whole.GetOwed())
        std::abort();

    // The chunk cut over the same pieces ends its chunks exactly where the marking units end.
    std::vector<uint64_t> marks;
    uint64_t run = 0;
    for (const auto& unit : units) {
        run += unit.length;
        if (unit.result != 2 && unit.type != 0)
            marks.push_back(run);
    }
    CAnalyseCommand chunker;
    std::vector<uint64_t> cutMarks;
    uint64_t offset = 0;
    const std::vector<size_t> cuts = Cuts(choice, bytes.size());
    size_t begin = 0;
    for (size_t piece = 0; piece <= cuts.size(); ++piece) {
        const size_t end = piece < cuts.size() ? cuts[piece] : bytes.size();
        if (end <= begin)
            continue;
        std::vector<uint8_t> copy(bytes.begin() + long(begin), bytes.begin() + long(end));
        uint32_t at = 0;
        while (at < copy.size()) {
            uint32_t type = 0;
            const uint32_t consumed = chunker.CutChunk(copy.data() + at, uint32_t(copy.size() - at), &type);
            if (consumed == 0 || consumed > copy.size() - at)
                std::abort();
            at += consumed;
            offset += consumed;
            if (type != 0)
                cutMarks.push_back(offset);
        }
        begin = end;
    }
    if (cutMarks != marks || chunker.GetOwed() != whole.GetOwed())
        std::abort();
    return 0;
}
