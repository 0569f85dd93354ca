/*
 * Emulates a small text display by applying the units of the command framer to a character grid
 * and a cursor. Execute sends text through Put, which wraps by way of LineFeed, and handles cursor
 * moves, clearing and the scroll mode itself. Shown turns the grid into one escaped line, and
 * Snapshot adds that line to a bounded log.
 */
#include "customer_display.h"

#include <cstdio>

namespace {

// The log keeps the most recent entries only.
constexpr size_t kKeptEntries = 10000;

}  // namespace

CCustomerDisplay::CCustomerDisplay() {
    Reset();
}

void CCustomerDisplay::Reset() {
    scroll = false;
    Clear();
}

void CCustomerDisplay::Clear() {
    // Gives both rows their full width, filled with blanks; Put relies on this when it writes by
    // index.
    rows.assign(kRows, std::string(kColumns, ' '));
    row = 0;
    column = 0;
}

void CCustomerDisplay::LineFeed() {
    // The column stays as it is in all three cases; a return to the left edge needs a carriage
    // return.
    if (row + 1 < kRows) {
        ++row;
    } else if (scroll) {
        rows.erase(rows.begin());
        rows.push_back(std::string(kColumns, ' '));
    } else {
        row = 0;  // overwrite mode: back to the top row
    }
}

void CCustomerDisplay::Put(uint8_t byte) {
    // The cursor may rest just past the last column. The wrap waits for the next character, so
    // twenty characters fill a row without moving to the other one.
    if (column >= kColumns) {
        column = 0;
        LineFeed();
    }
    rows[row][column++] = static_cast<char>(byte);
}

void CCustomerDisplay::Execute(UnitKind kind, const uint8_t* p, size_t n) {
    switch (kind) {
        case UnitKind::kText:
            for (size_t i = 0; i < n; ++i) {
                Put(p[i]);
            }
            return;
        case UnitKind::kControl:
            switch (p[0]) {
                case 0x08:  // BS
                    column = column > 0 ? column - 1 : 0;
                    break;
                case 0x09:  // HT
                    column = column < kColumns ? column + 1 : column;
                    break;
                case 0x0A:
                    LineFeed();
                    break;
                case 0x0B:  // home
                    row = 0;
                    column = 0;
                    break;
                case 0x0C:  // clear
                    Clear();
                    break;
                case 0x0D:
                    column = 0;
                    break;
                case 0x18:  // clear the cursor's row
                    rows[row].assign(kColumns, ' ');
                    column = 0;
                    break;
                default:
                    break;
            }
            return;
        case UnitKind::kCommand:
            break;
        default:
            return;
    }
    if (n >= 2 && p[0] == 0x1B && p[1] == 0x40) {
        Reset();
    } else if (n >= 4 && p[0] == 0x1F && p[1] == 0x24) {  // US $ x y: cursor to column x, row y
        // Positions count from 1. A value out of range leaves that coordinate alone: 1F 24 05 03
        // moves to column index 4 and keeps the row.
        column = p[2] >= 1 && p[2] <= kColumns ? p[2] - 1u : column;
        row = p[3] >= 1 && p[3] <= kRows ? p[3] - 1u : row;
    } else if (n >= 2 && p[0] == 0x1F && (p[1] == 0x01 || p[1] == 0x03)) {
        scroll = false;
    } else if (n >= 2 && p[0] == 0x1F && p[1] == 0x02) {
        scroll = true;
    }
}

std::string CCustomerDisplay::Shown() const {
    std::string text;
    for (size_t r = 0; r < kRows; ++r) {
        std::string value = rows[r];
        // For a blank row the search gives npos, and adding 1 wraps to 0, so the whole row is
        // erased.
        value.erase(value.find_last_not_of(' ') + 1);
        text += r == 0 ? "" : "|";
        for (unsigned char c : value) {
            if (c < 0x20 || c > 0x7E || c == '\\' || c == '|') {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                text += escape;
            } else {
                text.push_back(static_cast<char>(c));
            }
        }
    }
    // Empty rows at the bottom are left out ("|" inside a row is always escaped).
    while (!text.empty() && text.back() == '|') {
        text.pop_back();
    }
    return text;
}

void CCustomerDisplay::Snapshot() {
    log.push_back("show " + Shown());
    if (log.size() > kKeptEntries) {
        log.pop_front();
    }
}
