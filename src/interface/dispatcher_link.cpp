#include "interface/dispatcher_link.h"

namespace qvx {
namespace {

// Never destroyed: threads of handles still open when the process exits may reach it after the
// static objects are gone.
DispatcherLink& Link() {
    static auto* link = new DispatcherLink;
    return *link;
}

}  // namespace

void InstallDispatcherLink(const DispatcherLink& link) {
    Link() = link;
}

const DispatcherLink& GetDispatcherLink() {
    return Link();
}

}  // namespace qvx
