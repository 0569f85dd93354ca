// The print spooler of Windows: the local queues of winspool and their printer data.
#include <memory>
#include <new>
#include <vector>

#include "platform/spooler.h"
#include "platform/win/win32.h"

#include <winspool.h>

namespace qvx {
namespace {

std::u16string Text(const wchar_t* s) {
    return s == nullptr ? std::u16string() : std::u16string(Qvx(s));
}

// Asks for the size first, then reads the local queues at level 2, the level that fills
// PRINTER_INFO_2W. The list is emptied before anything can fail, so old entries do not survive a
// false result.
bool WinspoolEnumerate(std::vector<PrinterQueueInfo>* queues) {
    if (queues == nullptr)
        return false;
    queues->clear();
    DWORD needed = 0;
    DWORD count = 0;
    EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
    if (needed == 0)
        return ::GetLastError() == ERROR_SUCCESS || ::GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    // The queue list may grow between the two calls.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[needed]);
        if (bytes == nullptr)
            return false;
        // A call that finds the buffer too small writes the new size to needed, which the next
        // attempt allocates.
        if (EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, bytes.get(), needed, &needed, &count)) {
            const auto* printers = reinterpret_cast<const PRINTER_INFO_2W*>(bytes.get());
            for (DWORD i = 0; i < count; ++i) {
                // The names point into bytes, so they are copied before the buffer goes out of
                // scope.
                queues->push_back(PrinterQueueInfo{Text(printers[i].pPrinterName),
                                                   Text(printers[i].pPortName),
                                                   Text(printers[i].pDriverName)});
            }
            return true;
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
    }
    return false;
}

// Gives a text value of the queue's printer data. A missing value, one of another type and one
// without any bytes all return false and leave value empty.
bool WinspoolGetData(const QvxChar* queueName, const QvxChar* valueName, std::u16string* value) {
    if (queueName == nullptr || valueName == nullptr || value == nullptr)
        return false;
    value->clear();
    HANDLE printer = nullptr;
    if (!OpenPrinterW(const_cast<wchar_t*>(Win(queueName)), &printer, nullptr))
        return false;
    DWORD type = 0;
    DWORD needed = 0;
    bool found = false;
    DWORD rc = GetPrinterDataW(printer, const_cast<wchar_t*>(Win(valueName)), &type, nullptr, 0, &needed);
    if ((rc == ERROR_MORE_DATA || rc == ERROR_SUCCESS) && needed > 0) {
        // One character more than the division gives, so an odd byte count still fits: 7 bytes get
        // 4 characters, which is 8 bytes.
        std::u16string text(needed / sizeof(QvxChar) + 1, u'\0');
        rc = GetPrinterDataW(printer, const_cast<wchar_t*>(Win(valueName)), &type,
                             reinterpret_cast<BYTE*>(text.data()), DWORD(text.size() * sizeof(QvxChar)),
                             &needed);
        if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // needed is in bytes and may include the zero: "A4" stored with its zero is 6 bytes,
            // so 3 characters, and the loop below leaves 2.
            text.resize(needed / sizeof(QvxChar));
            while (!text.empty() && text.back() == 0)
                text.pop_back();
            *value = text;
            found = true;
        }
    }
    ClosePrinter(printer);
    return found;
}

const SpoolerFunctions kWinspoolSpooler = {WinspoolEnumerate, WinspoolGetData};

}  // namespace

// The table is static, so the caller must not free it.
const SpoolerFunctions* GetSystemSpooler() {
    return &kWinspoolSpooler;
}

}  // namespace qvx
