/*
 * Turns result codes into English for the tools' messages. There are two tables, one for the
 * library's codes and one for the port store's, and the caller picks one by the function it calls.
 * The functions ending in Words return the bare phrase or null for an unlisted code; those ending
 * in Text build on them and always give a printable string with the number in it.
 */
#include "common/result_text.h"

#include <cstdio>

#include "quorvex/abi/portsetup.h"
#include "quorvex/quorvex.h"

namespace qvxtool {

namespace {

// A table row. The words are string literals, so pointers to them stay valid for the whole run and
// must not be freed.
struct Words {
    uint32_t code;
    const char* words;
};

// One line per result code of quorvex.h; the test of the tools holds the table to the header.
const Words kLibraryWords[] = {
    {QVX_OK, "done"},
    {QVX_E_INVALID_HANDLE, "the handle is not open, or the port is not completely open"},
    // The configuration codes also give it for a port or value that the port store does not hold.
    {QVX_E_NOT_AVAILABLE,
     "a component of the package is not available (port service or port setup library), or the port "
     "store has no such port or value"},
    {QVX_E_INVALID_PARAMETER,
     "invalid parameter (a missing value, a wrong size, a name, key or description that cannot be read)"},
    {QVX_E_UNSUPPORTED, "not supported, or not possible in this state"},
    {QVX_E_SERVICE_FAILED, "the port service reported a failure"},
    {QVX_E_NO_RESOURCES, "out of resources, the lock not confirmed in time, or the power did not come on"},
    {QVX_E_BUFFER_TOO_SMALL, "the output buffer is too small"},
    {QVX_E_NO_VALUE, "no value stored yet, or a wait not finished"},
    {QVX_E_INSUFFICIENT_BUFFER, "a buffer too small, or out of memory"},
    {QVX_E_SEND_BUSY, "the printer is busy with another job, or not ready"},
    {QVX_E_NO_SUCH_JOB, "no job with that identifier"},
    {QVX_E_NOT_LOCKED, "the port is not locked by this process"},
    {QVX_E_PORT_IN_USE, "the port is in use by another client"},
    {QVX_E_LOCK_FAILED, "the lock failed, or the device was not ready or the data not sent in time"},
    {QVX_E_SERVICE_STATE, "the port service cannot do it in its present state"},
    {QVX_E_DEVICE_ERROR, "the device reported an error"},
    {QVX_E_SEND_REFUSED, "sending was not started"},
    {QVX_E_OFFLINE, "the device is offline"},
    {QVX_E_READY_TIMEOUT, "timed out waiting for the device to become ready"},
    {QVX_E_FAILURE, "general failure"},
};

// Searched apart from kLibraryWords: a code is never looked up in both, so the caller must know
// which interface it came from.
const Words kPortStoreWords[] = {
    {portsetup::kPortSetupOk, "done"},
    {portsetup::kPortSetupBusy, "the store is busy"},
    {portsetup::kPortSetupNoSuchPort, "no such port"},
    {portsetup::kPortSetupNoSuchValue, "no such value (or stored as another type)"},
    {portsetup::kPortSetupStoreUnavailable, "the store cannot be opened or written"},
    {portsetup::kPortSetupInvalidParameter,
     "invalid argument (empty or too long name, text, or value number)"},
    {portsetup::kPortSetupNoFreeName, "no free port name left"},
    {portsetup::kPortSetupBufferTooSmall, "out of memory"},
};

// The array is taken by reference so that its length N is deduced; a new row needs no count to be
// updated.
template <size_t N>
const char* Find(const Words (&table)[N], uint32_t code) {
    for (const Words& entry : table) {
        // The first match wins, so a second row with the same code would never be reached.
        if (entry.code == code)
            return entry.words;
    }
    return nullptr;
}

std::string Text(const char* words, uint32_t code) {
    char number[32];
    std::snprintf(number, sizeof number, "0x%08x", unsigned(code));
    // The null test must come before the std::string is built, which needs a real pointer. With
    // the words "done" and code 0 the text is "done (0x00000000)"; with null and code 16 it is
    // "result 0x00000010".
    return words != nullptr ? std::string(words) + " (" + number + ")" : std::string("result ") + number;
}

}  // namespace

// Null tells the caller that the code is not in the table, so test the result before printing it.
const char* LibraryResultWords(uint32_t code) {
    return Find(kLibraryWords, code);
}

const char* PortStoreResultWords(uint32_t code) {
    return Find(kPortStoreWords, code);
}

// The code is passed twice: once to find the words, once to be printed even when there are none.
std::string LibraryResultText(uint32_t code) {
    return Text(LibraryResultWords(code), code);
}

std::string PortStoreResultText(uint32_t code) {
    return Text(PortStoreResultWords(code), code);
}

}  // namespace qvxtool
