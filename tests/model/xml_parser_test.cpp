/*
 * Feeds short XML texts to the parser and checks the tree it builds by following the child,
 * sibling and attribute links. The reader is a forgiving one, and many cases pin down what it
 * makes of malformed input, so a change in leniency shows up here. ParsedText owns both the text
 * and the parser, and the nodes a test looks at belong to that parser's arena, so they last only
 * until it is cleared, parses again or is destroyed. The later tests bound the arena's memory and
 * compare copied subtrees through Outline, which flattens a tree into one string.
 */
#include "model/xml_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace qvx {
namespace {

// Accepts null and gives "(none)", so a check on a missing node fails with a readable message
// instead of crashing the test program.
std::string Name(const XMLNode* node) {
    return node != nullptr ? WideToUtf8(node->name) : "(none)";
}
// Unlike Name, this needs a node: null is dereferenced.
std::string Text(const XMLNode* node) {
    return WideToUtf8(node->text);
}

// GetAttribute returns 1 only when it found the name, so an attribute that is absent and one that
// was dropped while parsing both read as "(missing)".
std::string Attr(const XMLNode* node, const char16_t* name) {
    QvxChar value[kMaxPath];
    return CXMLParser::GetAttribute(node, name, value) == 1 ? WideToUtf8(value) : "(missing)";
}

int CountAttributes(const XMLNode* node) {
    int count = 0;
    for (const XMLAttribute* a = node->attributes; a != nullptr; a = a->next) {
        ++count;
    }
    return count;
}

// Parses from a heap copy of exactly the text's length, with no terminating zero, so that a read
// past the length is caught by AddressSanitizer.
class ParsedText {
  public:
    explicit ParsedText(const std::u16string& text) : buffer_(new QvxChar[text.size() + 1]) {
        text.copy(buffer_.get(), text.size());
        parser_.Parse(buffer_.get(), static_cast<uint32_t>(text.size()));
    }
    const XMLNode* First() const { return parser_.GetDocumentElement(); }
    CXMLParser& Parser() { return parser_; }

  private:
    // Declared before parser_, so it is filled before the parser runs and, as members are
    // destroyed in reverse order, outlives it.
    std::unique_ptr<QvxChar[]> buffer_;
    CXMLParser parser_;
};

// A closes itself and takes no content, so B becomes its sibling, not its child. Both are children
// of the parser's root, which is how one text can hold several top-level elements.
TEST(XmlParser, EmptyElementWithAttributesThenElementWithText) {
    ParsedText doc(u"<A x=\"1\" y=\"2\"/><B>t</B>");
    const XMLNode* a = doc.First();
    ASSERT_EQ(Name(a), "A");
    EXPECT_EQ(CountAttributes(a), 2);
    EXPECT_EQ(Attr(a, u"x"), "1");
    EXPECT_EQ(Attr(a, u"y"), "2");
    EXPECT_EQ(a->firstChild, nullptr);
    const XMLNode* b = a->nextSibling;
    ASSERT_EQ(Name(b), "B");
    EXPECT_EQ(Text(b), "t");
    EXPECT_EQ(b->attributes, nullptr);
    EXPECT_EQ(b->nextSibling, nullptr);
}

// Each text is read for both x and y, so a case also shows that a malformed attribute does not
// disturb its neighbour. In the single-quote case the quotes vanish and y= is followed by the bare
// token 2, which is taken as an unquoted value as in x=1.
TEST(XmlParser, AttributeForms) {
    struct Case {
        const char16_t* text;
        const char* x;
        const char* y;
    } cases[] = {
        {u"<A x=1/>", "1", "(missing)"},                      // unquoted value
        {u"<A x y=\"2\"/>", "(missing)", "2"},                // a name without = is dropped
        {u"<A x=\"a b&amp;c\"/>", "a b&amp;c", "(missing)"},  // quoted text is taken unchanged
        {u"<A x=\"1\" y=\"2", "1", "(missing)"},              // the text ends inside a string
        {u"<A x=/><B/>", "(missing)", "(missing)"},           // = without a value
        {u"<A x = \"1\" y='2'/>", "1", "2"},                  // single quotes are skipped, 2 is a name
        {u"<A x=\"1\" x=\"2\"/>", "1", "(missing)"},          // the first one counts
    };
    for (const Case& c : cases) {
        ParsedText doc(c.text);
        // Adds the text of the case to any failure below. A failed ASSERT_EQ leaves the whole
        // test, so the cases after it do not run.
        SCOPED_TRACE(WideToUtf8(c.text));
        ASSERT_EQ(Name(doc.First()), "A");
        EXPECT_EQ(Attr(doc.First(), u"x"), c.x);
        EXPECT_EQ(Attr(doc.First(), u"y"), c.y);
    }
}

TEST(XmlParser, CommentBetweenTagsIsSkipped) {
    ParsedText doc(u"<A><!-- note: a, b and c --><B/></A>");
    const XMLNode* a = doc.First();
    ASSERT_EQ(Name(a), "A");
    ASSERT_EQ(Name(a->firstChild), "B");
    EXPECT_EQ(a->firstChild->nextSibling, nullptr);
    // An empty text shows that the words inside the comment were not taken as content of A.
    EXPECT_EQ(Text(a), "");
}

// The comment stops at the > after x. What follows is read as content of A: first the word y, then
// --, which replaces it as the last word.
TEST(XmlParser, CommentEndsAtItsFirstCloseBracket) {
    ParsedText doc(u"<A><!-- x > y --><B/></A>");
    const XMLNode* a = doc.First();
    ASSERT_EQ(Name(a->firstChild), "B");
    EXPECT_EQ(Text(a), "--");  // the rest of the comment is content, and "--" is a name
}

// Each word found in the content replaces the one before. In C the words are x, amp and y, so y
// remains; entities are not decoded, which is why D ends up with the name inside its entity.
TEST(XmlParser, OnlyTheLastWordIsText) {
    ParsedText doc(u"<A>one two</A><B>single</B><C>x &amp; y</C><D>&amp;</D>");
    const XMLNode* a = doc.First();
    EXPECT_EQ(Text(a), "two");
    EXPECT_EQ(Text(a->nextSibling), "single");
    EXPECT_EQ(Text(a->nextSibling->nextSibling), "y");
    EXPECT_EQ(Text(a->nextSibling->nextSibling->nextSibling), "amp");  // & and ; are skipped
}

// No bracket follows the word here, so the end of the input has to finish it and store it just as
// a tag would.
TEST(XmlParser, LastWordAtTheEndOfTheTextIsText) {
    ParsedText doc(u"<A>last");
    EXPECT_EQ(Text(doc.First()), "last");
}

TEST(XmlParser, UnclosedElementEndsAtTheParentsClosingTag) {
    ParsedText doc(u"<A><B></A><C/>");
    const XMLNode* a = doc.First();
    ASSERT_EQ(Name(a), "A");
    const XMLNode* b = a->firstChild;
    ASSERT_EQ(Name(b), "B");
    EXPECT_EQ(b->firstChild, nullptr);
    // </A> closed B, so A's content runs on to the end of the text.
    ASSERT_EQ(Name(b->nextSibling), "C");
    EXPECT_EQ(a->nextSibling, nullptr);
}

// Names in closing tags are not compared. </Z> closes B, which makes C a second child of A; </Q>
// then closes A, which puts D at the top level.
TEST(XmlParser, ClosingTagClosesInnermostWhateverItsName) {
    ParsedText doc(u"<A><B></Z><C/></Q><D/>");
    const XMLNode* a = doc.First();
    ASSERT_EQ(Name(a->firstChild), "B");
    EXPECT_EQ(Name(a->firstChild->nextSibling), "C");
    EXPECT_EQ(Name(a->nextSibling), "D");
}

// The ? characters are passed over, so the declaration opens an element called xml. Nothing closes
// it, and the rest of the document lands inside. Code looking for Models therefore has to start
// below the document element, not at it.
TEST(XmlParser, DeclarationBecomesTheDocumentElement) {
    ParsedText doc(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Models><Device ModelID=\"1\"/></Models>");
    const XMLNode* xml = doc.First();
    ASSERT_EQ(Name(xml), "xml");
    EXPECT_EQ(Attr(xml, u"version"), "1.0");
    EXPECT_EQ(Attr(xml, u"encoding"), "UTF-8");
    ASSERT_EQ(Name(xml->firstChild), "Models");
    EXPECT_EQ(Name(xml->firstChild->firstChild), "Device");
    EXPECT_EQ(xml->nextSibling, nullptr);
}

// Name, attribute value and text are each 300 characters long and keep their first 259. The rest
// of a token is consumed with it: were it left over, the 41 remaining characters would be read as
// a further token.
TEST(XmlParser, LongTokensAreCutTo259Characters) {
    const std::u16string longName(300, u'n');
    const std::u16string longValue(300, u'v');
    const std::u16string longText(300, u't');
    ParsedText doc(u"<" + longName + u" a=\"" + longValue + u"\">" + longText + u"</" + longName + u">");
    const XMLNode* node = doc.First();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::u16string(node->name), longName.substr(0, 259));
    EXPECT_EQ(std::u16string(node->text), longText.substr(0, 259));
    EXPECT_EQ(std::u16string(node->attributes->value), longValue.substr(0, 259));
}

TEST(XmlParser, GetAttributeWithoutAttributesOrArguments) {
    ParsedText doc(u"<A/>");
    QvxChar value[kMaxPath];
    // The marker shows that a failed lookup empties the output buffer, so a caller that ignores
    // the result does not go on with stale characters.
    value[0] = u'?';
    EXPECT_EQ(CXMLParser::GetAttribute(doc.First(), u"x", value), 0);
    EXPECT_EQ(value[0], 0);
    value[0] = u'?';
    EXPECT_EQ(CXMLParser::GetAttribute(doc.First(), nullptr, value), 0);
    EXPECT_EQ(value[0], 0);
    // A null node and a null output buffer are both accepted and count as not found.
    EXPECT_EQ(CXMLParser::GetAttribute(nullptr, u"x", value), 0);
    EXPECT_EQ(CXMLParser::GetAttribute(doc.First(), u"x", nullptr), 0);
}

TEST(XmlParser, ReadsNothingBeyondTheGivenLength) {
    const std::u16string full = u"<A x=\"1\"/><B y=\"2\">word</B>";
    // The text goes on, but only "<A x=\"1\"/>" is given.
    CXMLParser parser;
    // The first element <A x="1"/> is exactly 10 characters long, so B begins right at the limit
    // and must not appear.
    parser.Parse(full.c_str(), 10);
    ASSERT_EQ(Name(parser.GetDocumentElement()), "A");
    EXPECT_EQ(parser.GetDocumentElement()->nextSibling, nullptr);
    // A length of zero still replaces the tree, so A is gone afterwards. A null text gives an
    // empty tree too, whatever length comes with it.
    parser.Parse(full.c_str(), 0);
    EXPECT_EQ(parser.GetDocumentElement(), nullptr);
    parser.Parse(nullptr, 100);
    EXPECT_EQ(parser.GetDocumentElement(), nullptr);
}

// Cuts the document at each possible place, including inside tags, quoted values, the comment and
// closing tags. Lengths from 0 to the full size are tried.
TEST(XmlParser, EveryPrefixOfADocumentParsesWithinBounds) {
    const std::u16string full =
        u"<?xml version=\"1.0\"?><!-- c --><Models><Device ModelID=\"30\" id=x><GetInfo T=\"1\"/>t</Device>"
        u"<Device><A b=\"c\">w1 w2</A></Models>";
    for (size_t length = 0; length <= full.size(); ++length) {
        ParsedText doc(full.substr(0, length));
        // Three characters are <?x, the shortest prefix with a name in it; from there on a
        // document element must exist.
        if (length >= 3) {
            ASSERT_NE(doc.First(), nullptr) << length;
        }
    }
}

TEST(XmlParser, ZeroCharactersInsideTheLengthAreSkipped) {
    // The length is given because the constructor would otherwise stop at the zero: 3 characters
    // for <A>, 1 zero, 4 for <B/> and 4 for </A> make 12.
    const std::u16string text(u"<A>\0<B/></A>", 12);
    ParsedText doc(text);
    ASSERT_EQ(Name(doc.First()), "A");
    EXPECT_EQ(Name(doc.First()->firstChild), "B");
}

TEST(XmlParser, DeepNestingAndLongSiblingChainsNeitherCrashNorRecurse) {
    std::u16string deep;
    // No tag is closed, so each element becomes the only child of the one before and the depth
    // equals the number of tags.
    for (int i = 0; i < 50000; ++i) {
        deep += u"<a>";
    }
    ParsedText nested(deep);
    int depth = 0;
    for (const XMLNode* node = nested.First(); node != nullptr; node = node->firstChild) {
        ++depth;
    }
    EXPECT_EQ(depth, 50000);

    std::u16string flat;
    for (int i = 0; i < 50000; ++i) {
        flat += u"<b/>";
    }
    ParsedText siblings(u"<r>" + flat + u"</r>");
    int count = 0;
    for (const XMLNode* node = siblings.First()->firstChild; node != nullptr; node = node->nextSibling) {
        ++count;
    }
    EXPECT_EQ(count, 50000);
}

// The second Parse must not append to the first tree: C is the only top-level element left.
TEST(XmlParser, ParseReplacesTheTreeAndClearEmptiesIt) {
    CXMLParser parser;
    const std::u16string first = u"<A><B/></A>";
    const std::u16string second = u"<C/>";
    parser.Parse(first.c_str(), static_cast<uint32_t>(first.size()));
    parser.Parse(second.c_str(), static_cast<uint32_t>(second.size()));
    ASSERT_EQ(Name(parser.GetDocumentElement()), "C");
    EXPECT_EQ(parser.GetDocumentElement()->nextSibling, nullptr);
    parser.Clear();
    EXPECT_EQ(parser.GetDocumentElement(), nullptr);
}

TEST(XmlParser, ParseContentAppendsToTheGivenNode) {
    CXMLParser parser;
    const std::u16string first = u"<A/>";
    const std::u16string more = u"<B/><C/>";
    parser.Parse(first.c_str(), static_cast<uint32_t>(first.size()));
    // SetInput changes the text to read but keeps the tree, where Parse would start a new one.
    // ParseContent on the root then adds its elements behind the children already there, so B and
    // C follow A.
    parser.SetInput(more.c_str(), static_cast<uint32_t>(more.size()));
    parser.ParseContent(parser.GetRoot());
    const XMLNode* a = parser.GetDocumentElement();
    ASSERT_EQ(Name(a), "A");
    ASSERT_EQ(Name(a->nextSibling), "B");
    EXPECT_EQ(Name(a->nextSibling->nextSibling), "C");
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// Texts are kept at their own length but never beyond the fixed bound: exactly 259 characters
// stay whole, a 260th is cut, and a quoted value ends at a zero character inside its quotes.
TEST(XmlParserLimits, KeptTextsStopAtTheBoundAndAtAZeroCharacter) {
    const std::u16string fits(259, u'f');
    const std::u16string over(260, u'o');
    // Counted by hand because of the zero inside: 16 characters, up to and including the quote
    // that opens the value of w.
    const std::u16string zeroInValue(u"<A v=\"ab\0cd\" w=\"", 16);
    ParsedText doc(u"<" + fits + u" " + over + u"=\"" + over + u"\">" + fits + u"</x>" + zeroInValue + fits +
                   u"\"/>");
    const XMLNode* first = doc.First();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::u16string(first->name), fits);
    EXPECT_EQ(std::u16string(first->text), fits);
    ASSERT_NE(first->attributes, nullptr);
    EXPECT_EQ(std::u16string(first->attributes->name), over.substr(0, 259));
    EXPECT_EQ(std::u16string(first->attributes->value), over.substr(0, 259));
    const XMLNode* second = first->nextSibling;
    ASSERT_EQ(Name(second), "A");
    EXPECT_EQ(Attr(second, u"v"), "ab");
    // That w follows v directly shows that the characters after the zero, cd, were passed over up
    // to the closing quote and did not turn into an attribute.
    EXPECT_EQ(std::u16string(second->attributes->next->value), fits);
}

// The tree costs about as much as its text: many small attributes and elements do not each take
// fixed buffers of 520 bytes.
TEST(XmlParserLimits, TreeMemoryFollowsTheTextNotFixedBuffers) {
    std::u16string text = u"<r>";
    for (int i = 0; i < 5000; ++i) {
        text += u"<e a=\"1\" b=\"2\">w</e>";
    }
    text += u"</r>";
    ParsedText doc(text);
    int elements = 0;
    for (const XMLNode* e = doc.First()->firstChild; e != nullptr; e = e->nextSibling) {
        ASSERT_EQ(Attr(e, u"b"), "2");
        ASSERT_EQ(Text(e), "w");
        ++elements;
    }
    EXPECT_EQ(elements, 5000);
    const size_t textBytes = text.size() * sizeof(QvxChar);
    // One element is 20 characters, or 40 bytes, of text, so the bound leaves about 240 bytes for
    // its node, two attributes and their strings. A single fixed buffer of 520 bytes per element
    // would already break it.
    EXPECT_LT(doc.Parser().Arena().BytesUsed(), 6 * textBytes);
    EXPECT_LT(doc.Parser().Arena().BlockCount(), 16u);
}

// Each content word replaces the text; the memory of the words stays within the text's size,
// and Clear gives all of it back.
TEST(XmlParserLimits, ManyContentWordsAndClearGiveMemoryBack) {
    std::u16string text = u"<A>";
    for (int i = 0; i < 20000; ++i) {
        // Three characters a word, or 6 bytes, so the bound of 8 times the text allows about 48
        // bytes for each word that gets replaced.
        text += u"w" + std::u16string(1, char16_t(u'a' + i % 26)) + u" ";
    }
    text += u"last</A>";
    ParsedText doc(text);
    EXPECT_EQ(Text(doc.First()), "last");
    EXPECT_LT(doc.Parser().Arena().BytesUsed(), 8 * text.size() * sizeof(QvxChar));
    doc.Parser().Clear();
    EXPECT_EQ(doc.Parser().Arena().BlockCount(), 0u);
    EXPECT_EQ(doc.Parser().GetDocumentElement(), nullptr);
    // The root outlives Clear, and its text must then be an empty string, not a pointer into the
    // released arena.
    EXPECT_EQ(std::u16string(doc.Parser().GetRoot()->text), u"");
}

// The document below node as text: names, attributes in order, texts and nesting, walked without
// recursion (the deep cases would overflow the stack) and without the parent links (empty elements
// have none).
std::string Outline(const XMLNode* node) {
    std::string out;
    // The ancestors of the current node, innermost last. They stand in for the parent links when
    // the walk has to climb.
    std::vector<const XMLNode*> open;
    const XMLNode* const top = node;
    while (node != nullptr) {
        out += "<" + Name(node);
        for (const XMLAttribute* a = node->attributes; a != nullptr; a = a->next) {
            out += " " + WideToUtf8(a->name) + "=" + WideToUtf8(a->value);
        }
        out += ">" + Text(node);
        if (node->firstChild != nullptr) {
            open.push_back(node);
            node = node->firstChild;
            continue;
        }
        out += "/";
        // A last sibling also finishes its parent, so the walk climbs and writes one slash for
        // each element closed. In <B>t<C x=y><D>/// the slashes close D, C and B. Stopping at top
        // keeps the walk from running into the siblings of the starting node.
        while (node != top && node->nextSibling == nullptr) {
            node = open.back();
            open.pop_back();
            out += "/";
        }
        node = node == top ? nullptr : node->nextSibling;
    }
    return out;
}

// A part of a document kept on its own: the same elements, attributes, texts and nesting (also
// below empty elements, which the reader leaves without a parent link), none of the rest, and
// memory for the part only.
TEST(XmlParserCopy, CopyOfAnElementIsThatElementAlone) {
    std::u16string models;
    for (int i = 0; i < 2000; ++i) {
        models +=
            u"<Device ModelID=\"" + std::u16string(1, char16_t(u'0' + i % 10)) + u"\"><X a=\"1\"/></Device>";
    }
    ParsedText doc(u"<Db>" + models +
                   u"<Device ModelID=\"7\" ModelName=\"K-9\"><A n1=\"1\" n2=\"2\"/><B>t<C x=\"y\">"
                   u"<D/></C></B><E/></Device>" +
                   models + u"</Db>");
    const XMLNode* wanted = doc.First()->firstChild;
    // Exactly 2000 devices precede the wanted one, so 2000 steps from the first child reach it.
    // The name check below confirms it, as ModelID 7 also occurs among the others.
    for (int i = 0; i < 2000; ++i) {
        wanted = wanted->nextSibling;
    }
    ASSERT_EQ(Attr(wanted, u"ModelName"), "K-9");
    CXMLParser kept;
    ASSERT_TRUE(kept.CopyFrom(wanted));
    const XMLNode* copy = kept.GetDocumentElement();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nextSibling, nullptr);
    EXPECT_EQ(Outline(copy), "<Device ModelID=7 ModelName=K-9><A n1=1 n2=2>/<B>t<C x=y><D>///<E>//");
    EXPECT_EQ(Outline(copy), Outline(wanted).substr(0, Outline(copy).size()));
    // The source holds 4001 devices and the copy one of them, so the copy must take under a
    // hundredth of the memory. It would fail if CopyFrom took over siblings or ancestors.
    EXPECT_LT(kept.Arena().BytesUsed() * 100, doc.Parser().Arena().BytesUsed());

    ASSERT_TRUE(kept.CopyFrom(wanted->firstChild->nextSibling));  // replaces the copy
    EXPECT_EQ(Outline(kept.GetDocumentElement()), "<B>t<C x=y><D>///");
    // Copying null counts as success and leaves an empty tree, not the previous copy.
    ASSERT_TRUE(kept.CopyFrom(nullptr));
    EXPECT_EQ(kept.GetDocumentElement(), nullptr);
}

TEST(XmlParserCopy, DeepElementsCopyWithoutRecursion) {
    std::u16string deep;
    for (int i = 0; i < 50000; ++i) {
        // Each level holds an empty a followed by an open a that contains the next level. The way
        // down therefore goes to the first child and then to its sibling.
        deep += u"<a/><a>";
    }
    ParsedText nested(deep);
    CXMLParser kept;
    ASSERT_TRUE(kept.CopyFrom(nested.First()->nextSibling));
    int depth = 0;
    const XMLNode* node = kept.GetDocumentElement();
    while (node != nullptr && node->firstChild != nullptr) {
        ASSERT_EQ(Name(node->firstChild), "a");
        ++depth;
        node = node->firstChild->nextSibling;
    }
    EXPECT_EQ(Outline(kept.GetDocumentElement()), Outline(nested.First()->nextSibling));
    // The copy starts at the open element of the first pair, so 49999 of the 50000 pairs lie below
    // it.
    EXPECT_EQ(depth, 49999);
}

}  // namespace
}  // namespace qvx
