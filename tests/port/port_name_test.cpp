/*
 * Checks the text side of port names: splitting a name into remote address, device and family,
 * combining an instance's port with a qualified name, and the texts of the connection types. Parse
 * presets its outputs with markers, so the tables can tell an output that was written empty from
 * one left alone. The composing tests go through a CPortInfo, whose own name supplies the parts
 * the qualified name lacks.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/wide.h"
#include "port/port_info.h"
#include "port/port_name.h"
#include "quorvex/quorvex.h"

namespace qvx {
namespace {

// Differs from the families in the tables, so it can remain only where the parser wrote none.
constexpr uint32_t kUnset = 0xEEEEu;
const QvxChar kUnsetText[] = u"(unset)";

struct Parsed {
    uint32_t result;
    std::u16string remote, device;
    uint32_t family;
};

// Presets the three outputs before the call, which lets one comparison cover both written and
// untouched results.
Parsed Parse(const QvxChar* name) {
    QvxChar remote[kMaxPath], device[kMaxPath];
    WideCopy(remote, kMaxPath, kUnsetText);
    WideCopy(device, kMaxPath, kUnsetText);
    uint32_t family = kUnset;
    uint32_t result = ParsePortName(name, remote, device, &family);
    return {result, remote, device, family};
}

TEST(ParsePortName, ExamplesAndEdgeCases) {
    const std::u16string unset = kUnsetText;
    struct Case {
        const QvxChar* name;
        std::u16string remote, device;
        uint32_t family, result;
    } cases[] = {
        {u"pipe://QK/KVRPRT001", u"", u"KVRPRT001", 1, 0},
        {u"tcp://192.168.0.10/VJ/KVRPRT002", u"192.168.0.10:2291", u"KVRPRT002", 2, 0},
        {u"tcp://printer:9100", u"printer:9100", unset, kUnset, 0},
        {u"VJ/KVRPRT003", u"", u"KVRPRT003", 2, 0},
        {u"LPT1:", unset, unset, kUnset, QVX_E_INVALID_PARAMETER},
        {u"tcp://host", u"host:2291", unset, kUnset, 0},
        {u"tcp://host:10009/QK/KVRPRT001", u"host:10009", u"KVRPRT001", 1, 0},
        {u"QK/", u"", unset, 1, 0},
        {u"pipe://QK/", u"", unset, 1, 0},
        {u"WY/KVRPRT005", u"", u"KVRPRT005", 4, 0},
        {u"ZH/PF", unset, unset, kUnset, QVX_E_INVALID_PARAMETER},
        {u"QKX/KVRPRT001", u"", u"/KVRPRT001", 1, 0},
        {u"pipe://", u"", unset, kUnset, 0},
        {u"tcp://host/", u"host:2291", unset, kUnset, 0},
        {u"Vx", u"", unset, 4, 0},
        {u"", unset, unset, kUnset, QVX_E_INVALID_PARAMETER},
        {u"pipe://ZZ/KVRPRT009", u"", u"KVRPRT009", 4, 0},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.name);
        std::string name = WideToUtf8(c.name);
        EXPECT_EQ(p.result, c.result) << name;
        EXPECT_EQ(WideToUtf8(p.remote), WideToUtf8(c.remote)) << name;
        EXPECT_EQ(WideToUtf8(p.device), WideToUtf8(c.device)) << name;
        EXPECT_EQ(p.family, c.family) << name;
    }
    EXPECT_EQ(Parse(nullptr).result, QVX_E_INVALID_PARAMETER);
    // The outputs are optional: a caller may pass null for each of them to learn just whether a
    // name parses.
    EXPECT_EQ(ParsePortName(u"tcp://h/QK/KVRPRT001", nullptr, nullptr, nullptr), 0u);
}

// Outputs hold 260 characters with the zero. A host of 254 plus ":2291" makes 259 and fits; 256
// makes 261 and is refused, although the host alone would fit. Cutting instead could silently
// address another port.
TEST(ParsePortName, OverLongPartsAreRejectedNotCut) {
    std::u16string host(259, u'h');
    std::u16string device(259, u'd');
    struct Case {
        std::u16string name;
        uint32_t result;
    } cases[] = {
        {u"tcp://" + host + u"/QK/KVRPRT001", QVX_E_INSUFFICIENT_BUFFER},
        {u"tcp://" + std::u16string(260, u'h'), QVX_E_INSUFFICIENT_BUFFER},
        // Fits, but not with the default TCP port appended.
        {u"tcp://" + std::u16string(256, u'h') + u"/QK/KVRPRT001", QVX_E_INSUFFICIENT_BUFFER},
        {u"tcp://" + std::u16string(254, u'h') + u"/QK/KVRPRT001", 0},
        {u"pipe://QK/" + device + u"d", QVX_E_INSUFFICIENT_BUFFER},
        {u"pipe://QK/" + device, 0},
        {std::u16string(5000, u'Q'), QVX_E_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.name.c_str());
        EXPECT_EQ(p.result, c.result) << c.name.size();
        if (c.result == 0) {
            EXPECT_LT(p.remote.size(), kMaxPath);
            EXPECT_LT(p.device.size(), kMaxPath);
        }
    }
    // A device name of 259 characters is the longest that fits.
    EXPECT_EQ(Parse((u"pipe://QK/" + device).c_str()).device.size(), 259u);
}

// The own port supplies scheme, address and defaults; the qualified name may replace family and
// device, and what follows is the rest. "KVRPRT003/a/b" changes the device and keeps the family,
// giving the rest "a/b". In "QK/Other" the second part is not taken as a device, so KVRPRT001
// stays and "Other" becomes the rest.
TEST(ComposePortUrl, CombinesTheInstancePortWithAQualifiedName) {
    struct Case {
        const QvxChar* own;
        const QvxChar* qualified;
        std::u16string name;
        const QvxChar* rest;  // null: no rest
    } cases[] = {
        {u"tcp://10.0.0.5/QK/KVRPRT001", u"VJ/KVRPRT004/ModelName", u"tcp://10.0.0.5:2291/VJ/KVRPRT004",
         u"ModelName"},
        {u"pipe://QK/KVRPRT001", u"KVRPRT002", u"pipe://QK/KVRPRT002", nullptr},
        {u"pipe://VJ/KVRPRT001", u"/Port.DeviceType", u"pipe://VJ/KVRPRT001", u"Port.DeviceType"},
        {u"pipe://QK/KVRPRT001", u"WY/KVRPRT007", u"pipe://WY/KVRPRT007", nullptr},
        {u"pipe://QK/KVRPRT001", u"QK/Other", u"pipe://QK/KVRPRT001", u"Other"},
        {u"tcp://h:7/QK/KVRPRT001", u"KVRPRT003/a/b", u"tcp://h:7/QK/KVRPRT003", u"a/b"},
        {u"", u"VJ/KVRPRT004", u"pipe://VJ/KVRPRT004", nullptr},
    };
    for (const Case& c : cases) {
        CPortInfo info(nullptr);
        info.SetPortName(c.own);
        QvxChar name[kMaxPath] = {};
        // Preset to a real text, so a null in the result proves that the call cleared it.
        const QvxChar* rest = u"untouched";
        EXPECT_EQ(ComposePortUrl(&info, name, &rest, c.qualified), 1);
        std::string what = WideToUtf8(c.qualified);
        EXPECT_EQ(WideToUtf8(name), WideToUtf8(c.name)) << what;
        if (c.rest == nullptr)
            EXPECT_EQ(rest, nullptr) << what;
        else
            EXPECT_EQ(WideToUtf8(rest), WideToUtf8(c.rest)) << what;
    }
    CPortInfo info(nullptr);
    info.SetPortName(u"pipe://QK/KVRPRT001");
    QvxChar name[kMaxPath] = {};
    const QvxChar* rest = u"x";
    EXPECT_EQ(ComposePortUrl(&info, name, &rest, nullptr), 1);
    EXPECT_EQ(std::u16string(name), u"pipe://QK/KVRPRT001");
    EXPECT_EQ(rest, nullptr);
    // This function answers 1 for success and 0 for failure, unlike the parser, where 0 is
    // success. The place for the rest is required.
    EXPECT_EQ(ComposePortUrl(&info, name, nullptr, u"VJ/KVRPRT004"), 0);
}

// Types run from 1 to 6, so the text of a type stands at index type - 1. Outside that range there
// is no text, and unknown, null or lower-case texts give 0.
TEST(ConnectionTypes, TextsBothWays) {
    const QvxChar* texts[] = {u"COM", u"LPT", u"USB", u"NET", u"BT", u"DHCP"};
    for (uint32_t type = 1; type <= 6; ++type) {
        EXPECT_EQ(std::u16string(ConnectionTypeText(type)), texts[type - 1]);
        EXPECT_EQ(ConnectionTypeNumber(texts[type - 1]), type);
    }
    EXPECT_EQ(ConnectionTypeText(0), nullptr);
    EXPECT_EQ(ConnectionTypeText(7), nullptr);
    EXPECT_EQ(ConnectionTypeNumber(u"usb"), 0u);
    EXPECT_EQ(ConnectionTypeNumber(nullptr), 0u);
}

}  // namespace
}  // namespace qvx
