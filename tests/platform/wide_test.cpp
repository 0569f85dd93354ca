#include <gtest/gtest.h>

#include "guard_page.h"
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

// The room left is tested before each character of the source is read: a source that is not
// terminated within the room is never read past it. Each source ends where an unreadable page
// begins; one character too many read faults.
TEST(Wide, BoundedCopiesNeverReadPastTheRoomLeft) {
    struct Case {
        size_t already;  // characters in the destination before the append
        size_t length;   // unterminated source characters that fill the rest of 260 exactly
    };
    const Case cases[] = {{0, 259}, {10, 249}, {258, 1}};
    for (const Case& c : cases) {
        qvxtest::GuardedText source(c.length, u'n');
        ASSERT_NE(source.get(), nullptr);
        QvxChar buffer[260];
        for (size_t i = 0; i < c.already; ++i)
            buffer[i] = u'a';
        buffer[c.already] = 0;
        // It fills the buffer; whether it goes on is not read, so it counts as cut.
        EXPECT_FALSE(WideAppend(buffer, 260, source.get())) << c.already;
        EXPECT_EQ(WideLength(buffer), 259u) << c.already;
        EXPECT_EQ(buffer[259], 0) << c.already;
        EXPECT_EQ(buffer[258], u'n') << c.already;
    }
    qvxtest::GuardedText name(259, u'x');
    ASSERT_NE(name.get(), nullptr);
    QvxChar copy[260];
    EXPECT_FALSE(WideCopy(copy, 260, name.get()));
    EXPECT_EQ(std::u16string(copy), std::u16string(259, u'x'));
    EXPECT_EQ(WideLengthBounded(name.get(), 259), 259u);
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
