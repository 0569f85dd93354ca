/*
 * Reads a descriptor into a cutter and hands the data out piece by piece. WaitForData and Next
 * both read through Fill, so what arrives during the wait for the first data stays in the cutter
 * for Next. The end of the data is remembered in ended_, after which Fill no longer touches the
 * descriptor.
 */
#include "job_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CJobInput::CJobInput(int fd, bool isFile, int copies)
    : fd_(fd), isFile_(isFile), copiesLeft_(copies < 1 ? 1 : copies) {}

CJobInput::~CJobInput() {
    if (isFile_ && fd_ >= 0)
        close(fd_);
}

int CJobInput::Fill(uint32_t waitMs, std::string* problem) {
    if (ended_)
        return -1;
    pollfd ready{fd_, POLLIN, 0};
    const int polled = poll(&ready, 1, int(waitMs));
    if (polled == 0 || (polled < 0 && errno == EINTR))
        return 0;
    char buffer[64 * 1024];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        *problem = std::string("the print data could not be read: ") + std::strerror(errno);
        return -2;
    }
    if (got == 0) {
        // A file names the data of one copy; the copies are printed in one job, one after the other.
        if (isFile_ && copiesLeft_ > 1 && total_ > 0 && lseek(fd_, 0, SEEK_SET) == 0) {
            // With 3 copies the count goes 3, 2, 1: two rewinds, three readings. An empty file
            // never gets here, as total_ is still 0. The 1 returned means "read again", though no
            // bytes came.
            --copiesLeft_;
            return 1;
        }
        ended_ = true;
        return -1;
    }
    total_ += uint64_t(got);
    cutter_.Append(buffer, size_t(got));
    return 1;
}

bool CJobInput::WaitForData(const std::atomic<bool>& cancel, std::string* problem) {
    while (!cancel.load() && cutter_.Pending() == 0 && !ended_) {
        // The short wait lets the loop notice a cancel while no data arrives.
        if (Fill(200, problem) == -2)
            return false;
    }
    return !cancel.load();
}

printjob::SourceResult CJobInput::Next(std::string* piece, uint32_t waitMs, bool* pageEnd) {
    *pageEnd = false;
    // A piece already buffered is handed out before any time is spent waiting for input.
    if (cutter_.TakePiece(piece, false, pageEnd))
        return printjob::SourceResult::kPiece;
    std::string problem;
    const int filled = Fill(waitMs, &problem);
    if (filled == -2) {
        *piece = problem;
        return printjob::SourceResult::kFailed;
    }
    // Fill keeps answering -1 after the end, so repeated calls drain the cutter before kEnd is
    // given.
    if (filled == -1)
        return cutter_.TakePiece(piece, true, pageEnd) ? printjob::SourceResult::kPiece
                                                       : printjob::SourceResult::kEnd;
    return cutter_.TakePiece(piece, false, pageEnd) ? printjob::SourceResult::kPiece
                                                    : printjob::SourceResult::kWaiting;
}
