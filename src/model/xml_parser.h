// A small reader for the subset of XML that the model database and the port property lists use:
// elements, attributes, empty elements, nested content, a single text token per element;
// comments and declarations are skipped. It never reports an error: whatever it cannot make
// sense of is skipped token by token, and it never reads past the length it was given.
#pragma once

#include <cstdint>

#include "model/xml_arena.h"
#include "platform/types.h"

namespace qvx {

// What an absent name, value or text reads as.
inline constexpr QvxChar kXMLEmptyText[1] = {0};

// Names, values and texts are zero-terminated and hold at most kMaxPath - 1 characters, as fixed
// buffers of kMaxPath would; they are stored at their own length in the document's arena, so a
// tree costs about as much as its text instead of 1 KB per node and attribute. Everything a node
// points to lives exactly as long as the parser's current tree.
struct XMLAttribute {
    const QvxChar* name = kXMLEmptyText;
    const QvxChar* value = kXMLEmptyText;
    XMLAttribute* next = nullptr;  // in document order
};

struct XMLNode {
    const QvxChar* name = kXMLEmptyText;
    const QvxChar* text = kXMLEmptyText;
    XMLAttribute* attributes = nullptr;  // in document order
    XMLNode* firstChild = nullptr;
    XMLNode* nextSibling = nullptr;

    // Parse bookkeeping, so that appending stays O(1) and nesting needs no call stack.
    XMLNode* lastChild = nullptr;
    XMLNode* parent = nullptr;
};

class CXMLParser {
  public:
    // Token kinds of GetToken / NextToken.
    enum : uint32_t {
        kTokenNone = 0,
        kTokenOpen = 1,    // <
        kTokenClose = 2,   // >
        kTokenName = 3,    // a name or a quoted string; its text is the current token
        kTokenEquals = 4,  // =
        kTokenSlash = 5,   // /
        kTokenBang = 6,    // !
        kTokenEnd = 7,     // no text left
    };

    CXMLParser() = default;
    virtual ~CXMLParser();
    CXMLParser(const CXMLParser&) = delete;
    CXMLParser& operator=(const CXMLParser&) = delete;

    // Frees any previous tree and reads text (length characters; the text is not copied and need
    // not be zero-terminated) into the tree below the root.
    void Parse(const QvxChar* text, uint32_t length);
    // Sets where the tokenizer goes on, for a direct ParseContent.
    void SetInput(const QvxChar* text, uint32_t length);
    // Reads the content of node (the root, or a node of the current tree) from the current input
    // position; the new nodes join the current tree.
    void ParseContent(XMLNode* node);
    // Frees the tree below the root and empties the root.
    void Clear();
    // Replaces the tree with a copy of node and everything below it (node becomes the document
    // element), so that a part of a large document can be kept while the document goes. node must
    // not belong to this parser's tree. False when memory ran out: the tree is empty then.
    bool CopyFrom(const XMLNode* node);
    // 1 and a copy of the value of node's first attribute called name (exact match), else 0 and
    // an empty value. value has room for kMaxPath characters.
    static int GetAttribute(const XMLNode* node, const QvxChar* name, QvxChar* value);

    XMLNode* GetRoot() { return &root; }
    const XMLNode* GetRoot() const { return &root; }
    // The first top-level node of the document, or null.
    const XMLNode* GetDocumentElement() const { return root.firstChild; }
    // The memory of the current tree, for tests and measurements.
    const CXMLArena& Arena() const { return arena; }

  private:
    // The text of a name or string token, already cut to kMaxPath - 1 characters. It points into
    // the caller's text, which stays valid during the parse, so no token is copied until a node
    // or an attribute keeps it.
    struct TokenText {
        const QvxChar* start = nullptr;
        uint32_t length = 0;
    };

    uint32_t GetToken();
    uint32_t NextToken();
    uint32_t ParseElement(XMLNode* element);
    void SkipToTagEnd();
    void SetToken(const QvxChar* start, uint32_t length);
    // Null when out of memory; the caller goes on as if the element or attribute were not there.
    XMLNode* NewNode(const TokenText& name);
    XMLAttribute* NewAttribute(const TokenText& name, const TokenText& value);
    // CopyFrom into the arena as it is.
    bool CopyTree(const XMLNode* node);
    // A copy of source's name, text and attributes (not its children), or null.
    XMLNode* CopyNode(const XMLNode& source);
    void SetNodeText(XMLNode* node);

    TokenText token;
    XMLNode root;
    const QvxChar* position = nullptr;
    uint32_t remaining = 0;
    CXMLArena arena;
    // The token that the text of lastTextNode was last made from: a word seen twice in a row by
    // the content loop is stored once.
    const XMLNode* lastTextNode = nullptr;
    const QvxChar* lastTextSource = nullptr;
};

}  // namespace qvx
