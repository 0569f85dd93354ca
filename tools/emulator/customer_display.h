// The customer display on the printer's pass-through: two rows of twenty characters that show what
// the host writes while ESC = selects the display. It keeps a log of what it showed, one entry each
// time the host turned from the display back to the printer (or deselected it).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "command_framer.h"

class CCustomerDisplay {
  public:
    static constexpr size_t kColumns = 20;
    static constexpr size_t kRows = 2;

    CCustomerDisplay();
    virtual ~CCustomerDisplay() = default;

    void Execute(UnitKind kind, const uint8_t* p, size_t n);
    // Adds "show ROW1|ROW2" to the log: each row without its trailing blanks, bytes outside
    // printable ASCII, the backslash and "|" written as \xNN.
    void Snapshot();
    // What the display shows now, in the form of a log entry without "show ".
    std::string Shown() const;
    std::vector<std::string> Log() const { return {log.begin(), log.end()}; }
    void ClearLog() { log.clear(); }
    // Power-on: blank, cursor home, overwrite mode.
    void Reset();

  private:
    void Put(uint8_t byte);
    void LineFeed();
    void Clear();

    std::vector<std::string> rows;
    size_t row = 0;
    size_t column = 0;
    bool scroll = false;  // vertical scroll mode: a line feed on the last row moves the rows up
    std::deque<std::string> log;
};
