// A small reader for the subset of XML that the model database and the port property lists use:
// elements, attributes, empty elements, nested content, a single text token per element;
// comments and declarations are skipped. It never reports an error: whatever it cannot make
// sense of is skipped token by token, and it never reads past the length it was given.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qvx {

// The buffers hold zero-terminated texts; only the part up to the zero is ever written or read,
// so a new node costs no clearing of its 1 KB.
struct XMLAttribute {
    XMLAttribute() { name[0] = value[0] = 0; }
    QvxChar name[kMaxPath];
    QvxChar value[kMaxPath];
    XMLAttribute* next = nullptr;  // owned
};

struct XMLNode {
    XMLNode() { name[0] = text[0] = 0; }
    QvxChar name[kMaxPath];
    QvxChar text[kMaxPath];
    XMLAttribute* attributes = nullptr;  // owned, in document order
    XMLNode* firstChild = nullptr;       // owned
    XMLNode* nextSibling = nullptr;      // owned

    // Parse bookkeeping, so that appending stays O(1) and nesting needs no call stack.
    XMLNode* lastChild = nullptr;  // not owned
    XMLNode* parent = nullptr;     // not owned
};

// Frees node, its attributes, its children and all its later siblings. Iterative, so neither a
// long sibling chain nor deep nesting can exhaust the stack.
void FreeXMLNodes(XMLNode* node);

class CXMLParser {
  public:
    // Token kinds of GetToken / NextToken.
    enum : uint32_t {
        kTokenNone = 0,
        kTokenOpen = 1,    // <
        kTokenClose = 2,   // >
        kTokenName = 3,    // a name or a quoted string; its text is in the token buffer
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
    // Reads the content of node from the current input position.
    void ParseContent(XMLNode* node);
    // Frees the tree below the root and zeroes the root; the token buffer keeps its content.
    void Clear();
    // 1 and a copy of the value of node's first attribute called name (exact match), else 0 and
    // an empty value. value has room for kMaxPath characters.
    static int GetAttribute(const XMLNode* node, const QvxChar* name, QvxChar* value);

    XMLNode* GetRoot() { return &root; }
    const XMLNode* GetRoot() const { return &root; }
    // The first top-level node of the document, or null.
    const XMLNode* GetDocumentElement() const { return root.firstChild; }

  private:
    uint32_t GetToken();
    uint32_t NextToken();
    uint32_t ParseElement(XMLNode* element);
    void SkipToTagEnd();
    void SetToken(const QvxChar* start, size_t length);

    QvxChar token[kMaxPath] = {};
    XMLNode root;
    const QvxChar* position = nullptr;
    uint32_t remaining = 0;
};

}  // namespace qvx
