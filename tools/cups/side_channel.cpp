/*
 * Runs a worker thread that reads one request at a time from the CUPS side channel and writes one
 * reply to it. Start launches the thread if the channel's descriptor is open, Serve loops over
 * bounded reads, and Answer builds the reply from the device condition, the job progress and the
 * model name. The atomic stop_ flag carries the stop request to the thread. The handle and the
 * progress object are used from that thread, so both must outlive it.
 */
#include "side_channel.h"

#include <cups/sidechannel.h>
#include <fcntl.h>

#include "device_condition.h"
#include "printer_state.h"

namespace {

// A drain waits at most this long: a driver's request gives up sooner than a stop would end.
constexpr uint32_t kDrainMs = 60000;

}  // namespace

CSideChannel::CSideChannel(QvxHandle handle, CJobProgress* progress, std::string model)
    : handle_(handle), progress_(progress), model_(std::move(model)) {}

CSideChannel::~CSideChannel() {
    Stop();
}

bool CSideChannel::Start() {
    if (fcntl(CUPS_SC_FD, F_GETFD) == -1)
        return false;
    // Cleared before the thread exists; otherwise a Start after a Stop would launch a thread that
    // leaves at once.
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void CSideChannel::Stop() {
    stop_ = true;
    // Not joinable when Start returned false or an earlier Stop has joined already, so Stop can be
    // repeated and the destructor can call it again.
    if (thread_.joinable())
        thread_.join();
}

void CSideChannel::Serve() {
    while (!stop_) {
        cups_sc_command_t command = CUPS_SC_CMD_NONE;
        cups_sc_status_t status = CUPS_SC_STATUS_NONE;
        char data[2048];
        int length = sizeof data;
        // A bounded wait, so that Stop is seen within a second.
        if (cupsSideChannelRead(&command, &status, data, &length, 1.0) != 0) {
            // A failed read may be just the timeout. A closed descriptor ends the thread; after a
            // timeout the loop goes round and tests stop_ again.
            if (fcntl(CUPS_SC_FD, F_GETFD) == -1)
                return;
            continue;
        }
        Answer(command);
    }
}

void CSideChannel::Answer(int command) {
    const printjob::CDeviceCondition condition = printjob::CDeviceCondition::Read(handle_);
    switch (command) {
        case CUPS_SC_CMD_GET_STATE: {
            const char state = char(CPrinterState::SideChannelState(condition, progress_->Busy()));
            cupsSideChannelWrite(CUPS_SC_CMD_GET_STATE, CUPS_SC_STATUS_OK, &state, 1, 1.0);
            break;
        }
        case CUPS_SC_CMD_GET_CONNECTED: {
            const char connected = condition.PowerOff() ? CUPS_SC_NOT_CONNECTED : CUPS_SC_CONNECTED;
            cupsSideChannelWrite(CUPS_SC_CMD_GET_CONNECTED, CUPS_SC_STATUS_OK, &connected, 1, 1.0);
            break;
        }
        case CUPS_SC_CMD_GET_BIDI: {
            const char bidi = CUPS_SC_BIDI_SUPPORTED;
            cupsSideChannelWrite(CUPS_SC_CMD_GET_BIDI, CUPS_SC_STATUS_OK, &bidi, 1, 1.0);
            break;
        }
        case CUPS_SC_CMD_GET_DEVICE_ID: {
            const std::string id = "MFG:TAVON;MDL:" + (model_.empty() ? std::string("Unknown") : model_) +
                                   ";CMD:ESCPOS;CLS:PRINTER;";
            cupsSideChannelWrite(CUPS_SC_CMD_GET_DEVICE_ID, CUPS_SC_STATUS_OK, id.data(), int(id.size()),
                                 1.0);
            break;
        }
        case CUPS_SC_CMD_DRAIN_OUTPUT: {
            const bool drained = progress_->WaitDrained(kDrainMs);
            cupsSideChannelWrite(CUPS_SC_CMD_DRAIN_OUTPUT,
                                 drained ? CUPS_SC_STATUS_OK : CUPS_SC_STATUS_IO_ERROR, nullptr, 0, 1.0);
            break;
        }
        default:
            // Unhandled commands get a reply too, so the driver need not wait for its own timeout.
            cupsSideChannelWrite(cups_sc_command_t(command), CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0, 1.0);
            break;
    }
}
