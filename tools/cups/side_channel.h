// CSideChannel: answers the requests that a driver (a filter of the job) sends the backend over
// the CUPS side channel, on a thread of its own while the job runs:
//
//   CUPS_SC_CMD_GET_STATE       the device's condition (online, offline, busy, paper, error)
//   CUPS_SC_CMD_GET_CONNECTED   whether the printer is reachable (power on)
//   CUPS_SC_CMD_DRAIN_OUTPUT    answered once every page handed over so far is on paper
//   CUPS_SC_CMD_GET_BIDI        supported: the printer reports its status back
//   CUPS_SC_CMD_GET_DEVICE_ID   the IEEE 1284 device ID, with the model where it is known
//   anything else               not implemented
//
// Thread safety: Start and Stop from one thread; the thread ends within a second of Stop.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "job_progress.h"
#include "quorvex/quorvex.h"

class CSideChannel {
  public:
    CSideChannel(QvxHandle handle, CJobProgress* progress, std::string model);
    virtual ~CSideChannel();
    CSideChannel(const CSideChannel&) = delete;
    CSideChannel& operator=(const CSideChannel&) = delete;

    // False when the backend has no side channel (run by hand, or by an old scheduler).
    bool Start();
    void Stop();

  private:
    void Serve();
    void Answer(int command);

    QvxHandle handle_;
    CJobProgress* progress_;
    std::string model_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
