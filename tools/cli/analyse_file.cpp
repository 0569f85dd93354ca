/*
 * Splits a printer data stream into units and prints one line for each, as a table or as JSON.
 * AnalyseStream reads the input in blocks and feeds them to one CAnalyseCommand, which keeps its
 * state between calls, so a unit may cross a block border. A UnitView gathers the unit's position,
 * length and first two bytes until the analyser ends it; Print then names it through Kind and
 * Detail.
 */
#include "analyse_file.h"

#include <cstdint>
#include <string>
#include <vector>

#include "device/analyse_command.h"

namespace {

using qvx::CAnalyseCommand;

// Call it only for a byte that IsPrefixByte accepts: any value without a case of its own comes out
// as "US".
const char* PrefixName(uint8_t prefix) {
    switch (prefix) {
        case 0x10:
            return "DLE";
        case 0x1B:
            return "ESC";
        case 0x1C:
            return "FS";
        case 0x1D:
            return "GS";
        default:
            return "US";
    }
}

// Has the same condition with IsControlByte: a byte without a case here is named "RS".
const char* ControlName(uint8_t byte) {
    switch (byte) {
        case 0x08:
            return "BS";
        case 0x09:
            return "HT";
        case 0x0A:
            return "LF";
        case 0x0B:
            return "VT";
        case 0x0C:
            return "FF";
        case 0x0D:
            return "CR";
        case 0x18:
            return "CAN";
        default:
            return "RS";
    }
}

// result and type are filled in when the unit ends, and owed only for a unit that the end of the
// input cut off.
struct UnitView {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint8_t head[2] = {};  // the unit's first two bytes
    int result = 0;
    uint32_t type = 0;
    uint32_t owed = 0;
};

// The order of the tests decides. The result comes first, then the type, and the first byte last,
// so a control byte that the analyser reports as a page end is called "page end" and not
// "control".
std::string Kind(const UnitView& unit) {
    if (unit.result == CAnalyseCommand::kUnfinished)
        return "unfinished";
    if (unit.result == CAnalyseCommand::kUnrecognised)
        return "unrecognised";
    if (unit.type == CAnalyseCommand::kTypePageEnd)
        return "page end";
    if (unit.type == CAnalyseCommand::kTypeSheetWait)
        return "sheet wait";
    if (CAnalyseCommand::IsPrefixByte(unit.head[0]))
        return "command";
    if (CAnalyseCommand::IsControlByte(unit.head[0]))
        return "control";
    return "print data";
}

std::string HexByte(uint8_t byte) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[byte >> 4], kDigits[byte & 15]};
}

// What a person recognises: "ESC @ (1B 40)", "'A'", "LF".
std::string Detail(const UnitView& unit) {
    const uint8_t first = unit.head[0];
    if (CAnalyseCommand::IsPrefixByte(first)) {
        std::string text = PrefixName(first);
        std::string bytes = HexByte(first);
        // With one byte so far, head[1] is only its initial 0 and must not be shown as a command
        // byte: a lone 1B gives "ESC (1B)", while 1B 00 gives "ESC 00 (1B 00)".
        if (unit.length >= 2) {
            const uint8_t command = unit.head[1];
            text += command >= 0x20 && command < 0x7F ? " " + std::string(1, char(command))
                                                      : " " + HexByte(command);
            bytes += " " + HexByte(command);
        }
        return text + " (" + bytes + ")";
    }
    // ControlName has no case for 17 and would call it "RS", so it is answered before that call.
    if (first == 0x17)
        return "ETB (17)";
    if (CAnalyseCommand::IsControlByte(first))
        return std::string(ControlName(first)) + " (" + HexByte(first) + ")";
    if (first >= 0x20 && first < 0x7F)
        return "'" + std::string(1, char(first)) + "'";
    return HexByte(first);
}

void Print(const UnitView& unit, bool json, std::FILE* out) {
    const std::string kind = Kind(unit);
    // The strings need no escaping, as they are fixed words or hex digits.
    if (json) {
        std::fprintf(out, "{\"offset\":%llu,\"length\":%llu,\"kind\":\"%s\"", (unsigned long long)unit.offset,
                     (unsigned long long)unit.length, kind.c_str());
        if (CAnalyseCommand::IsPrefixByte(unit.head[0])) {
            std::fprintf(out, ",\"prefix\":\"%s\"", HexByte(unit.head[0]).c_str());
            if (unit.length >= 2)
                std::fprintf(out, ",\"command\":\"%s\"", HexByte(unit.head[1]).c_str());
        } else {
            std::fprintf(out, ",\"byte\":\"%s\"", HexByte(unit.head[0]).c_str());
        }
        if (unit.result == CAnalyseCommand::kUnfinished)
            std::fprintf(out, ",\"owed\":%u", unit.owed);
        std::fputs("}\n", out);
        return;
    }
    std::fprintf(out, "%10llu %8llu  %-12s %s", (unsigned long long)unit.offset,
                 (unsigned long long)unit.length, kind.c_str(), Detail(unit).c_str());
    if (unit.result == CAnalyseCommand::kUnfinished)
        std::fprintf(out, ", %u bytes owed", unit.owed);
    std::fputc('\n', out);
}

}  // namespace

// Returns 1 when the input ends inside a unit, otherwise 0; unrecognised units are printed but do
// not change the result. The heading is for the table only, so that JSON output has nothing but
// objects.
int AnalyseStream(std::istream& in, bool json, std::FILE* out) {
    if (!json)
        std::fprintf(out, "%10s %8s  %-12s %s\n", "offset", "length", "kind", "bytes");
    CAnalyseCommand analyser;
    std::vector<uint8_t> block(64 * 1024);
    UnitView unit;
    uint64_t offset = 0;
    bool open = false;
    while (in) {
        in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
        // The last read usually comes up short and sets the stream's fail state, but gcount still
        // tells how many bytes arrived. They are handled before the loop tests the stream again.
        const uint32_t count = uint32_t(in.gcount());
        const uint8_t* at = block.data();
        uint32_t left = count;
        while (left != 0) {
            if (!open) {
                unit = UnitView{};
                unit.offset = offset;
                open = true;
            }
            uint32_t type = 0, consumed = 0;
            const uint8_t* next = nullptr;
            const int result = analyser.Analyse(at, left, &type, &consumed, &next);
            // unit.length still holds the bytes of earlier calls. If 1B was the last byte of one
            // block and 40 starts the next, length is 1 and 40 goes to head[1].
            for (uint32_t i = 0; i < consumed && unit.length + i < 2; ++i)
                unit.head[unit.length + i] = at[i];
            unit.length += consumed;
            // A delimited result while the analyser is still in a command does not end the unit:
            // it stays open and the next bytes add to its length.
            if (result == CAnalyseCommand::kUnrecognised ||
                (result == CAnalyseCommand::kUnitDelimited && !analyser.InCommand())) {
                unit.result = result;
                unit.type = type;
                Print(unit, json, out);
                open = false;
            }
            at += consumed;
            left -= consumed;
            offset += consumed;
        }
    }
    // A unit is opened only when bytes are left, so input that ends exactly on a unit border, or
    // is empty, does not get here with one open.
    if (open && (unit.length != 0 || analyser.InCommand())) {
        unit.result = CAnalyseCommand::kUnfinished;
        unit.owed = analyser.GetOwed();
        Print(unit, json, out);
        return 1;
    }
    return 0;
}
