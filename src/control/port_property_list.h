// The XML property list of a port: what the configuration export reads from the port store and
// what a registration reads back.
//
//   <xmlroot><property id="PortType" type="string" value="NET"/>
//   <property id="DeviceID" type="number" value="32"/>
//   ...
//   </xmlroot>
//
// UTF-16, no declaration, one line feed after each property. Values are escaped (& < > " ' as
// entities) so that any stored text reads back exactly; numbers are written signed.
#pragma once

#include <string>

#include "platform/types.h"

namespace qvx {

class CPortInfo;

// One line of the list: <property id="ID" type="string|number" value="VALUE"/> and a line feed,
// with the value escaped.
void AppendPropertyLine(std::u16string* list, const QvxChar* id, bool isNumber, const QvxChar* value);

// The list of the port (a port name; null: the info's own port). Rows whose condition does not
// hold, or whose optional read fails, are left out. False when out of memory.
bool BuildPortPropertyList(CPortInfo* info, const QvxChar* port, std::u16string* list);

}  // namespace qvx
