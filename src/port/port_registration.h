// Registration of ports for the device families: listing the registered ports of a family,
// registering a port from its XML description (reusing a registered port of that name, or a port
// of the same physical connection, or adding one) and removing a family's registration.
//
// Every property access goes through a CPortInfo (its own port name gives the remote address
// and, for listings, the default family). A registration runs as one transaction of the port
// store when the port setup library offers one: it is stored whole or not at all, and two
// processes that register the same physical port one after the other find each other's port.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "port/port_description.h"

namespace qvx {

class CPortInfo;
class CDeviceIdentify;
struct XMLNode;

// The most bytes a registration reports: a name of kMaxPath - 1 characters, its family prefix
// and the zero.
constexpr uint32_t kMaxRegisteredNameBytes = 2 * kMaxPath + 6;

// The family of a qualified name or configuration path: its part before the first "/" (the whole
// text when there is none) is "QK" (1), "VJ" (2) or "WY" (4); anything else is 0. A text such as
// "VJ/QKLOBBY" is a display port, however its device is called.
uint32_t FamilyOfQualifiedName(const QvxChar* name);

// The registered ports of a family as a multi-string (each name followed by a zero, then a final
// zero); *size in characters. family 0: the info's own family, and when that is 0 too the family
// prefixes "QK", "VJ", "WY". A missing buffer or a smaller size: the needed size is stored and
// QVX_E_INSUFFICIENT_BUFFER returned. 0, QVX_E_INVALID_PARAMETER or QVX_E_INSUFFICIENT_BUFFER;
// a failing port list is returned as it came.
uint32_t EnumeratePorts(CPortInfo* info, uint32_t family, QvxChar* buffer, uint32_t* size);

// Registers the port described by the elements below description (the document element of a
// property list). Its family is that of its "ConfigurationPath"; a description without one (an
// exported list) is registered for the family of the info's own port name. On success buffer holds "QK/", "VJ/" or "WY/" and the port's name, and *size
// its bytes with the zero. A missing or too small buffer stores the needed size (at most
// kMaxRegisteredNameBytes) and returns QVX_E_INSUFFICIENT_BUFFER with nothing added or written.
// identify answers the model questions of USB matching (null: a database of its own, found next
// to the library). Results: 0, QVX_E_INVALID_PARAMETER (no description, no family, a field too
// long, no own port name), QVX_E_NOT_AVAILABLE, QVX_E_INVALID_HANDLE (out of memory, no port
// list), or the port store's failure.
uint32_t RegisterPort(CPortInfo* info, const XMLNode* description, QvxChar* buffer, uint32_t* size,
                      CDeviceIdentify* identify = nullptr);

// Writes a description to the port wantedName of the family. isNew: a port that was just added.
uint32_t WritePortDescription(CPortInfo* info, const PortDescription& description, const QvxChar* wantedName,
                              uint32_t family, bool isNew);

// Removes the family of qualifiedName ("QK/KVRPRT001") from the port's device type and deletes
// the family's registration values; variant 1 keeps the printer registration of a port that the
// newer driver registered. The result of the device type write.
uint32_t UnregisterPort(CPortInfo* info, const QvxChar* qualifiedName, uint32_t variant);

}  // namespace qvx
