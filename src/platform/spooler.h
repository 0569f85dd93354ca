// The print spooler: local print queues, the port each one prints to and its printer data.
//
// On this platform the spooler is CUPS, loaded at run time (libcups.so.2); without it, or with
// no scheduler running, there are no queues. CUPS is asked for its local destinations once per
// call (cupsGetDests2 on the default server, so CUPS_SERVER and client.conf are honoured):
//
//   queue name    the destination's name (instances are not separate queues and are skipped,
//                 so are remote queues)
//   port name     the device URI without its scheme, leading slashes, query and fragment, with
//                 %XX escapes decoded:  quorvex://KVRPRT001 -> "KVRPRT001"; a quorvex: URI of
//                 the backend's form, with the library port's family part, gives the spooler
//                 port name of that port: quorvex://QK/KVRPRT001 -> "KVRPRT001",
//                 quorvex://VJ/KVRPRT002 -> "KVRPRT002V" (the family's suffix, below)
//   driver name   the queue's "printer-make-and-model"
//   printer data  value NAME is the queue's default option NAME, set with
//                 lpadmin -p QUEUE -o NAME-default=VALUE   (e.g. -o ModelName-default=QK-R30)
//
// The spooler port names of the customer-display and third families carry a one-letter
// suffix after the device name. It is read from the settings layer:
//   SOFTWARE\TAVON\Quorvex\Spooler  "PortSuffix2" (family 2, default "V")
//                                   "PortSuffix4" (family 4, default "W")
// Only the first character counts; an empty value means no suffix.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace qvx {

struct PrinterQueueInfo {
    std::u16string name;
    std::u16string portName;
    std::u16string driverName;
};

// The operations, as a table so that a test can put its own spooler in place.
struct SpoolerFunctions {
    // Fills queues with the local queues; false when there is no spooler (queues stays empty).
    bool (*enumerateQueues)(std::vector<PrinterQueueInfo>* queues);
    // The printer data value valueName of the queue; false when the queue or the value is missing.
    bool (*getQueueData)(const QvxChar* queueName, const QvxChar* valueName, std::u16string* value);
};

// The CUPS spooler (the default).
const SpoolerFunctions* GetSystemSpooler();

bool EnumPrinterQueues(std::vector<PrinterQueueInfo>* queues);
bool GetPrinterQueueData(const QvxChar* queueName, const QvxChar* valueName, std::u16string* value);

// The port name of a device URI, as described above.
std::u16string PortNameFromDeviceUri(const std::string& uri);

// The suffix of the spooler port names of familyType (2 or 4; empty for the others).
std::u16string GetSpoolerPortSuffix(uint32_t familyType);

}  // namespace qvx
