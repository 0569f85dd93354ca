// CUnitCutter: print data as it arrives, handed on in pieces that end at printer command
// boundaries. A piece is a whole page (up to and including its page mark, ETB) or, within a long
// page, the whole commands gathered so far once they pass a size, so that a job is sent while it
// is still being read and no command is ever split between two writes. Pure: bytes in, pieces out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "device/analyse_command.h"

namespace printjob {

class CUnitCutter {
  public:
    // Pieces without a page mark are handed on once they hold at least this many bytes.
    static constexpr size_t kPieceBytes = 64 * 1024;

    CUnitCutter() = default;
    virtual ~CUnitCutter() = default;

    void Append(const char* bytes, size_t count);
    // The next piece: a page that ended, whole commands of at least kPieceBytes, or (final, no
    // more data will come) everything left, an unfinished command included. pageEnd tells
    // whether the piece ends with a page mark. False when no piece is due yet.
    bool TakePiece(std::string* piece, bool final, bool* pageEnd = nullptr);
    // Bytes appended and not yet taken.
    size_t Pending() const { return pending_.size(); }

  private:
    void Scan();
    void Cut(size_t length, std::string* piece);

    qvx::CAnalyseCommand analyser_;
    std::string pending_;
    size_t scanned_ = 0;   // bytes of pending_ the analyser has seen
    size_t boundary_ = 0;  // end of the last whole command in pending_
    bool pageEnded_ = false;
};

}  // namespace printjob
