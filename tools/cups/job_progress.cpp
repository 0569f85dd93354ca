/*
 * Keeps the counts of pages handed over and confirmed under one mutex and wakes waiters on each
 * change. With 3 handed and 2 confirmed the job is busy until the third is confirmed or Finish is
 * called.
 */
#include "job_progress.h"

#include <chrono>

void CJobProgress::PageHanded() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++handed_;
    changed_.notify_all();
}

void CJobProgress::PagesConfirmed(uint32_t pages) {
    std::lock_guard<std::mutex> hold(mutex_);
    confirmed_ = pages;
    changed_.notify_all();
}

void CJobProgress::SetStopped(bool stopped) {
    std::lock_guard<std::mutex> hold(mutex_);
    stopped_ = stopped;
    changed_.notify_all();
}

void CJobProgress::Finish() {
    std::lock_guard<std::mutex> hold(mutex_);
    finished_ = true;
    changed_.notify_all();
}

bool CJobProgress::Busy() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return !finished_ && confirmed_ < handed_;
}

bool CJobProgress::WaitDrained(uint32_t ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    // A stop does not end the wait; it only makes the result false, even with every page
    // confirmed.
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] {
        return finished_ || confirmed_ >= handed_;
    }) && !stopped_;
}
