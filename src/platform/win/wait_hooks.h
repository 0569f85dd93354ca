// Internal to the platform layer of Windows: the waits tell the thread code when the calling
// thread sits in a system wait, where it holds no lock of the runtime (heap, loader, stdio) and a
// forced end cannot leave one locked for the rest of the process.
#pragma once

#include <cstdint>

namespace qvx {

// Marks the calling thread as parked for the life of the object.
class ParkedInWait {
  public:
    ParkedInWait();
    ~ParkedInWait();
    ParkedInWait(const ParkedInWait&) = delete;
    ParkedInWait& operator=(const ParkedInWait&) = delete;
};

// A thread's handle is an event with a record beside it; CloseHandle gives the record up through
// this (nothing happens for any other handle).
void ReleaseThreadHandle(uint64_t handle);

// True while the thread of the handle sits in a platform wait (for the backend's own tests: the
// state that decides between a real forced end and an abandoned thread).
bool IsParkedInWait(uint64_t thread);

}  // namespace qvx
