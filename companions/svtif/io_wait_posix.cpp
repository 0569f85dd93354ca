/*
 * Blocks a thread until it is woken, its peer or connection has something to report, or the time
 * runs out, with one poll over three descriptors. Open makes the non-blocking pipe through which
 * Wake reaches a thread inside Wait, so it has to succeed before a wake can arrive.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "connection.h"
#include "io_wait.h"

namespace svt {

bool StartSockets() {
    return true;
}

CIoWait::~CIoWait() {
    if (wakeRead_ >= 0)
        close(int(wakeRead_));
    if (wakeWrite_ >= 0)
        close(int(wakeWrite_));
}

bool CIoWait::Open() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    return true;
}

void CIoWait::Wake() {
    if (wakeWrite_ < 0)
        return;
    char byte = 1;
    // A full pipe already wakes the thread; nothing more to do then.
    ssize_t ignored = write(int(wakeWrite_), &byte, 1);
    (void)ignored;
}

uint32_t CIoWait::Wait(intptr_t peer, const CConnection* connection, int realMs) {
    // A write-only device is watched by its writers alone; poll skips negative descriptors.
    const int device = connection != nullptr && connection->Readable() ? int(connection->Descriptor()) : -1;
    pollfd waits[3] = {{int(wakeRead_), POLLIN, 0}, {int(peer), POLLIN, 0}, {device, POLLIN, 0}};
    if (poll(waits, 3, realMs < 0 ? -1 : realMs) <= 0)
        return 0;
    uint32_t flags = 0;
    if (waits[0].revents != 0) {
        char bytes[64];
        // The pipe is emptied, so several wakes become one kWoken and the next poll does not
        // return at once. When nothing is left, the non-blocking read fails and ends the loop.
        while (read(int(wakeRead_), bytes, sizeof bytes) > 0) {
        }
        flags |= kWoken;
    }
    if (waits[1].revents != 0)
        flags |= kPeer;
    // Data wins over a hang-up reported with it: the remaining bytes are read before kClosed is
    // given.
    if (waits[2].revents & POLLIN)
        flags |= kReadable;
    else if (waits[2].revents & (POLLHUP | POLLERR | POLLNVAL))
        flags |= kClosed;
    return flags;
}

}  // namespace svt
