/*
 * Builds the XML text of one port by reading its values one after another from CPortInfo and
 * appending a line for each to the caller's string. The port type is read first, because it
 * decides whether PortName is listed and which rows of kRows apply. The lines at the head of the
 * list are written even when their read fails, while a table row appears only when its read
 * succeeds. Each line passes through AppendLine, the one place where values are escaped.
 */
#include "control/port_property_list.h"

#include <cstdio>
#include <new>

#include "platform/wide.h"
#include "port/port_description.h"
#include "port/port_info.h"

namespace qvx {

namespace {

constexpr uint32_t kStringCapacity = kMaxPath;

enum class Type { string, number };
// Rows marked com need the port type COM and rows marked network need NET or DHCP; rows marked
// read are tried on every port type.
enum class When { always, read, com, network };

// The id is what the list shows and the key is what the store is asked for. They are separate
// because a key may carry a leading slash: /BaudRate is read, BaudRate is written.
struct Row {
    const QvxChar* id;
    Type type;
    const QvxChar* key;
    When when;
};

// Sections 1 to 3 of the list, in order.
const Row kRows[] = {
    {u"spooler.portname", Type::string, u"/spooler.portname", When::read},
    {u"Control.Parse.WaitInsertion", Type::number, u"/Control.Parse.WaitInsertion", When::read},
    {u"NotifyUserOnError", Type::string, u"NotifyUserOnError", When::read},
    {u"DeleteJobOnError", Type::string, u"DeleteJobOnError", When::read},
    {u"Control.MonitoringStatus", Type::number, u"/Control.MonitoringStatus", When::read},
    {u"Control.TimeoutPrinting", Type::number, u"/Control.TimeoutPrinting", When::read},
    {u"BaudRate", Type::number, u"/BaudRate", When::com},
    {u"ByteSize", Type::number, u"/ByteSize", When::com},
    {u"Parity", Type::number, u"/Parity", When::com},
    {u"StopBits", Type::number, u"/StopBits", When::com},
    {u"FlowControl", Type::number, u"/FlowControl", When::com},
    {u"FlowControl.VJ", Type::number, u"/FlowControl.VJ", When::com},
    {u"Port.BusyCondition", Type::number, u"/Port.BusyCondition", When::com},
    {u"Control.TimeoutPowerOff", Type::number, u"/Control.TimeoutPowerOff", When::com},
    {u"Interval", Type::number, u"/Interval", When::network},
    {u"TimeoutUDP", Type::number, u"/TimeoutUDP", When::network},
    {u"CountWiredtOff", Type::number, u"/CountWiredtOff", When::network},
    {u"CountWiredtOffline", Type::number, u"/CountWiredtOffline", When::network},
    {u"CountWirelessOff", Type::number, u"/CountWirelessOff", When::network},
    {u"CountWirelessOffline", Type::number, u"/CountWirelessOffline", When::network},
    {u"TimeoutPing", Type::number, u"/TimeoutPing", When::network},
    {u"CountPing", Type::number, u"/CountPing", When::network},
    {u"TCP_PING_INTERVAL", Type::number, u"/TCP_PING_INTERVAL", When::network},
};

void AppendLine(std::u16string* list, const QvxChar* id, Type type, const QvxChar* value) {
    *list += u"<property id=\"";
    *list += id;
    *list += type == Type::string ? u"\" type=\"string\" value=\"" : u"\" type=\"number\" value=\"";
    *list += EscapeXmlValue(value);
    *list += u"\"/>\n";
}

void AppendNumber(std::u16string* list, const QvxChar* id, uint32_t value) {
    char digits[16];
    // The cast makes 0xFFFFFFFF come out as -1. The longest text, -2147483648, takes 12 bytes with
    // its zero and fits.
    std::snprintf(digits, sizeof digits, "%d", int32_t(value));
    AppendLine(list, id, Type::number, Utf8ToWide(digits).c_str());
}

bool ReadString(CPortInfo* info, const QvxChar* port, const QvxChar* key, QvxChar* value) {
    uint32_t size = kStringCapacity;
    // The buffer is emptied before the read and terminated at its last place after it, so a caller
    // that ignores the result can still use it as text.
    value[0] = 0;
    const bool read = info->GetStringProperty(port, key, &size, value) == 0;
    value[kStringCapacity - 1] = 0;
    return read;
}

}  // namespace

void AppendPropertyLine(std::u16string* list, const QvxChar* id, bool isNumber, const QvxChar* value) {
    AppendLine(list, id, isNumber ? Type::number : Type::string, value);
}

bool BuildPortPropertyList(CPortInfo* info, const QvxChar* port, std::u16string* list) {
    try {
        list->assign(u"<xmlroot>");
        QvxChar portType[kStringCapacity], value[kStringCapacity];
        ReadString(info, port, u"/PortType", portType);
        AppendLine(list, u"PortType", Type::string, portType);
        if (WideCompare(portType, u"USB") != 0) {
            ReadString(info, port, u"/PortName", value);
            AppendLine(list, u"PortName", Type::string, value);
        }
        ReadString(info, port, u"/ModelNameInter", value);
        // A stored model of * is listed as an empty name.
        AppendLine(list, u"ModelName", Type::string, WideCompare(value, u"*") == 0 ? u"" : value);
        uint32_t number = 0;
        // A failed read may have touched the number, so it is set back to 0 and the DeviceID line
        // is written anyway.
        if (info->GetNumberProperty(port, u"/DeviceID", &number) != 0)
            number = 0;
        AppendNumber(list, u"DeviceID", number);

        const bool com = WideCompare(portType, u"COM") == 0;
        const bool network = WideCompare(portType, u"NET") == 0 || WideCompare(portType, u"DHCP") == 0;
        for (const Row& row : kRows) {
            if ((row.when == When::com && !com) || (row.when == When::network && !network))
                continue;
            if (row.type == Type::string) {
                if (ReadString(info, port, row.key, value))
                    AppendLine(list, row.id, Type::string, value);
            } else if (info->GetNumberProperty(port, row.key, &number) == 0) {
                AppendNumber(list, row.id, number);
            }
        }
        *list += u"</xmlroot>";
    } catch (const std::bad_alloc&) {
        // The string may hold part of a list here, so its content counts only when the function
        // returns true.
        return false;
    }
    return true;
}

}  // namespace qvx
