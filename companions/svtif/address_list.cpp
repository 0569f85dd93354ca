/*
 * Owns one getaddrinfo result for its lifetime: the constructor resolves, Next follows the chain,
 * and the destructor frees it whole, so an address must not be used after its list.
 */
#include "address_list.h"

// Only where the resolver is declared differs between the systems.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace svt {

CAddressList::CAddressList(const std::string& host, const std::string& service) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    // On failure first_ stays null, which reads as an empty list.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses) == 0)
        first_ = addresses;
}

CAddressList::~CAddressList() {
    if (first_ != nullptr)
        freeaddrinfo(first_);
}

const addrinfo* CAddressList::Next(const addrinfo* address) {
    return address->ai_next;
}

}  // namespace svt
