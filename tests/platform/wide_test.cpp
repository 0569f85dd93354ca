#include <gtest/gtest.h>

#include "platform/wide.h"

namespace qvx {
namespace {

TEST(Wide, BoundedCopyAndAppendAlwaysTerminate) {
    QvxChar buf[6];
    EXPECT_TRUE(WideCopy(buf, 6, u"abc"));
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_FALSE(WideAppend(buf, 6, u"defg"));
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_FALSE(WideCopy(buf, 6, u"0123456789"));
    EXPECT_EQ(std::u16string(buf), u"01234");
    EXPECT_TRUE(WideCopy(buf, 6, nullptr));
    EXPECT_EQ(buf[0], 0);
}

TEST(Wide, FindCompareAndLength) {
    EXPECT_EQ(WideLength(nullptr), 0u);
    EXPECT_EQ(WideLengthBounded(u"abcdef", 3), 3u);
    const QvxChar* hay = u"pipe://QK/KVRPRT001";
    EXPECT_EQ(WideFind(hay, u"QK/"), hay + 7);
    EXPECT_EQ(WideFind(hay, u"qk/"), nullptr);
    EXPECT_EQ(WideCompare(u"a", u"b"), -1);
    EXPECT_EQ(WideCompareNoCase(u"Sorvent.DLL", u"sorvent.dll"), 0);
}

TEST(Wide, Utf8RoundTrip) {
    std::u16string s = u"Gr\u00fc\u00dfe \u20ac \U0001F5A8";
    EXPECT_EQ(Utf8ToWide(WideToUtf8(s)), s);
    EXPECT_EQ(Utf8ToWide("\xff\x41"), std::u16string(u"\uFFFDA"));
}

}  // namespace
}  // namespace qvx
