// The stream addresses of a host and service, in the order the system's resolver gives them (the
// order to try them in), owned and given back with the list. The resolver (getaddrinfo) is the
// same call in Winsock and in POSIX sockets; on Windows it needs the process's sockets started
// first (StartSockets).
#pragma once

#include <string>

struct addrinfo;

namespace svt {

class CAddressList {
  public:
    // Resolves host and service; the list is empty when the name has no stream address.
    CAddressList(const std::string& host, const std::string& service);
    virtual ~CAddressList();
    CAddressList(const CAddressList&) = delete;
    CAddressList& operator=(const CAddressList&) = delete;

    // The first address, null for an empty list; Next gives the one after an address, null after
    // the last.
    const addrinfo* First() const { return first_; }
    static const addrinfo* Next(const addrinfo* address);

  private:
    addrinfo* first_ = nullptr;
};

}  // namespace svt
