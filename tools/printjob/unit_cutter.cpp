#include "unit_cutter.h"

namespace printjob {

void CUnitCutter::Append(const char* bytes, size_t count) {
    pending_.append(bytes, count);
}

void CUnitCutter::Scan() {
    // Unit by unit, so that the end of every whole command is known: a piece may end there.
    const auto* bytes = reinterpret_cast<const uint8_t*>(pending_.data());
    while (!pageEnded_ && scanned_ < pending_.size()) {
        // The analyser counts in 32 bits; a longer stretch is simply taken in several calls.
        const size_t left = pending_.size() - scanned_;
        const uint32_t count = left > 0x40000000u ? 0x40000000u : uint32_t(left);
        uint32_t type = 0, used = 0;
        const uint8_t* next = nullptr;
        if (analyser_.Analyse(bytes + scanned_, count, &type, &used, &next) ==
                qvx::CAnalyseCommand::kNothingDone ||
            used == 0)
            break;
        scanned_ += used;
        if (!analyser_.InCommand()) {
            boundary_ = scanned_;
            pageEnded_ = type == qvx::CAnalyseCommand::kTypePageEnd;
        }
    }
}

void CUnitCutter::Cut(size_t length, std::string* piece) {
    piece->assign(pending_, 0, length);
    pending_.erase(0, length);
    scanned_ -= length;
    boundary_ -= length;
}

bool CUnitCutter::TakePiece(std::string* piece, bool final, bool* pageEnd) {
    Scan();
    if (pageEnd != nullptr)
        *pageEnd = pageEnded_;
    if (pageEnded_) {
        pageEnded_ = false;
        Cut(boundary_, piece);
        return true;
    }
    if (final && !pending_.empty()) {
        // What is left of an unfinished command goes too: the send engine completes it for the
        // device, which would otherwise take the next job's bytes for its rest.
        boundary_ = scanned_ = pending_.size();
        Cut(pending_.size(), piece);
        analyser_.Reset();
        return true;
    }
    if (boundary_ >= kPieceBytes) {
        Cut(boundary_, piece);
        return true;
    }
    return false;
}

}  // namespace printjob
