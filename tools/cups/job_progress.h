// CJobProgress: how far the backend's job has come, shared between the job's thread and the
// side-channel thread that answers a driver's requests about it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CJobProgress {
  public:
    CJobProgress() = default;
    virtual ~CJobProgress() = default;

    void PageHanded();
    void PagesConfirmed(uint32_t pages);
    void SetStopped(bool stopped);
    void Finish();
    bool Busy() const;
    // Waits until every page handed to the library so far is confirmed, or the job is over;
    // false when that did not happen within ms (or the job is stopped by the device).
    bool WaitDrained(uint32_t ms);

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t handed_ = 0;
    uint32_t confirmed_ = 0;
    bool stopped_ = false;
    bool finished_ = false;
};
