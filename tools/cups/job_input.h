// CJobInput: a job's print data as the backend reads it, from standard input or from the file
// CUPS names, cut into pieces of whole commands as they arrive (a file is read copies times).
// Reads wait a bounded time, so that a cancelled job is seen while the filter is still busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "job_runner.h"
#include "unit_cutter.h"

class CJobInput {
  public:
    CJobInput(int fd, bool isFile, int copies);
    virtual ~CJobInput();
    CJobInput(const CJobInput&) = delete;
    CJobInput& operator=(const CJobInput&) = delete;

    // Waits for the first byte or the end of the data; false when the wait was cancelled or the
    // data could not be read (problem says why).
    bool WaitForData(const std::atomic<bool>& cancel, std::string* problem);
    bool Empty() const { return ended_ && total_ == 0; }

    // The runner's source.
    printjob::SourceResult Next(std::string* piece, uint32_t waitMs, bool* pageEnd);

  private:
    // Reads what arrives within waitMs: 1 bytes read, 0 nothing yet, -1 end of data, -2 failure.
    int Fill(uint32_t waitMs, std::string* problem);

    int fd_;
    bool isFile_;
    int copiesLeft_;
    bool ended_ = false;
    uint64_t total_ = 0;
    printjob::CUnitCutter cutter_;
};
