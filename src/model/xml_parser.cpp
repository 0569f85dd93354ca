#include "model/xml_parser.h"

#include <new>
#include <vector>

#include "platform/wide.h"

namespace qvx {

namespace {

// What a character means to the tokenizer outside strings. Characters above the table are
// skipped, as every other character that is no name character and no token of its own.
enum CharClass : uint8_t { kSkip, kNameChar, kQuote, kOpen, kClose, kEquals, kSlash, kBang };

struct CharTable {
    uint8_t classes[128] = {};
    constexpr CharTable() {
        for (int ch = 'A'; ch <= 'Z'; ++ch) {
            classes[ch] = kNameChar;
        }
        for (int ch = 'a'; ch <= 'z'; ++ch) {
            classes[ch] = kNameChar;
        }
        for (int ch = '0'; ch <= '9'; ++ch) {
            classes[ch] = kNameChar;
        }
        classes[int('-')] = kNameChar;
        classes[int('_')] = kNameChar;
        classes[int('"')] = kQuote;
        classes[int('<')] = kOpen;
        classes[int('>')] = kClose;
        classes[int('=')] = kEquals;
        classes[int('/')] = kSlash;
        classes[int('!')] = kBang;
    }
};
constexpr CharTable kChars;

inline uint8_t ClassOf(QvxChar ch) {
    return ch < 128 ? kChars.classes[ch] : uint8_t(kSkip);
}

// A string token may hold zero characters; what is kept of it ends at the first one, as a copy
// into a zero-terminated buffer would.
uint32_t KeptLength(const QvxChar* text, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] == 0) {
            return i;
        }
    }
    return length;
}

QvxChar* CopyText(void* memory, const QvxChar* text, uint32_t length) {
    QvxChar* out = static_cast<QvxChar*>(memory);
    for (uint32_t i = 0; i < length; ++i) {
        out[i] = text[i];
    }
    out[length] = 0;
    return out;
}

constexpr size_t TextBytes(uint32_t length) {
    return (size_t(length) + 1) * sizeof(QvxChar);
}

void AppendChild(XMLNode* node, XMLNode* child) {
    if (node->lastChild == nullptr) {
        node->firstChild = child;
    } else {
        node->lastChild->nextSibling = child;
    }
    node->lastChild = child;
}

// A node may already have children when ParseContent is called on it again; find the real tail.
void FindLastChild(XMLNode* node) {
    XMLNode* tail = node->firstChild;
    while (tail != nullptr && tail->nextSibling != nullptr) {
        tail = tail->nextSibling;
    }
    node->lastChild = tail;
}

}  // namespace

CXMLParser::~CXMLParser() {
    Clear();
}

void CXMLParser::Clear() {
    root = XMLNode();
    lastTextNode = nullptr;
    lastTextSource = nullptr;
    arena.Release();
}

void CXMLParser::SetInput(const QvxChar* text, uint32_t length) {
    position = text;
    remaining = text != nullptr ? length : 0;
    lastTextNode = nullptr;  // a word of a new input is a new word, wherever it lies
    lastTextSource = nullptr;
}

void CXMLParser::Parse(const QvxChar* text, uint32_t length) {
    Clear();
    SetInput(text, length);
    ParseContent(&root);
}

void CXMLParser::SetToken(const QvxChar* start, uint32_t length) {
    token.start = start;
    token.length = length > kMaxPath - 1 ? uint32_t(kMaxPath - 1) : length;
}

XMLNode* CXMLParser::NewNode(const TokenText& name) {
    const uint32_t length = KeptLength(name.start, name.length);
    void* memory = arena.Allocate(sizeof(XMLNode) + TextBytes(length));
    if (memory == nullptr) {
        return nullptr;
    }
    XMLNode* node = new (memory) XMLNode;
    node->name = CopyText(node + 1, name.start, length);
    return node;
}

XMLAttribute* CXMLParser::NewAttribute(const TokenText& name, const TokenText& value) {
    const uint32_t nameLength = KeptLength(name.start, name.length);
    const uint32_t valueLength = KeptLength(value.start, value.length);
    void* memory = arena.Allocate(sizeof(XMLAttribute) + TextBytes(nameLength) + TextBytes(valueLength));
    if (memory == nullptr) {
        return nullptr;
    }
    XMLAttribute* attribute = new (memory) XMLAttribute;
    QvxChar* names = reinterpret_cast<QvxChar*>(attribute + 1);
    attribute->name = CopyText(names, name.start, nameLength);
    attribute->value = CopyText(names + nameLength + 1, value.start, valueLength);
    return attribute;
}

XMLNode* CXMLParser::CopyNode(const XMLNode& source) {
    const TokenText name{source.name, uint32_t(WideLength(source.name))};
    XMLNode* copy = NewNode(name);
    if (copy == nullptr) {
        return nullptr;
    }
    if (source.text[0] != 0) {
        const uint32_t length = uint32_t(WideLength(source.text));
        void* memory = arena.Allocate(TextBytes(length));
        if (memory == nullptr) {
            return nullptr;
        }
        copy->text = CopyText(memory, source.text, length);
    }
    XMLAttribute* tail = nullptr;
    for (const XMLAttribute* at = source.attributes; at != nullptr; at = at->next) {
        XMLAttribute* attribute = NewAttribute({at->name, uint32_t(WideLength(at->name))},
                                               {at->value, uint32_t(WideLength(at->value))});
        if (attribute == nullptr) {
            return nullptr;
        }
        if (tail == nullptr) {
            copy->attributes = attribute;
        } else {
            tail->next = attribute;
        }
        tail = attribute;
    }
    return copy;
}

bool CXMLParser::CopyFrom(const XMLNode* node) {
    Clear();
    if (node == nullptr) {
        return true;
    }
    // Copied twice: the first copy tells what the kept one needs, which then takes one block of
    // just that size instead of the first block of a parse, which is mostly empty for one element.
    CXMLParser sized;
    if (!sized.CopyTree(node)) {
        return false;
    }
    arena.Reserve(sized.arena.BytesUsed());
    return CopyTree(sized.GetDocumentElement());
}

bool CXMLParser::CopyTree(const XMLNode* node) {
    // Depth first in document order without the call stack (a source may nest as deep as any
    // parsed text): the path from node down to the one being copied is held beside its copies.
    // Source nodes that were empty elements have no parent link, so the path is kept here.
    struct Step {
        const XMLNode* source;
        XMLNode* copy;
    };
    std::vector<Step> path;
    XMLNode* into = &root;
    const XMLNode* at = node;
    try {
        for (;;) {
            XMLNode* copy = CopyNode(*at);
            if (copy == nullptr) {
                Clear();
                return false;
            }
            copy->parent = into;
            AppendChild(into, copy);
            if (at->firstChild != nullptr) {
                path.push_back({at, copy});
                into = copy;
                at = at->firstChild;
                continue;
            }
            while (at != node && at->nextSibling == nullptr) {
                at = path.back().source;
                path.pop_back();
                into = path.empty() ? &root : path.back().copy;
            }
            if (at == node) {
                return true;
            }
            at = at->nextSibling;
        }
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
}

void CXMLParser::SetNodeText(XMLNode* node) {
    if (node == lastTextNode && token.start == lastTextSource) {
        return;  // the same word again: already this node's text
    }
    const uint32_t length = KeptLength(token.start, token.length);
    void* memory = arena.Allocate(TextBytes(length));
    if (memory == nullptr) {
        return;  // out of memory: the node keeps its earlier text
    }
    node->text = CopyText(memory, token.start, length);
    lastTextNode = node;
    lastTextSource = token.start;
}

uint32_t CXMLParser::GetToken() {
    if (position == nullptr || remaining == 0) {
        return kTokenEnd;
    }
    const QvxChar* at = position;
    const QvxChar* const end = position + remaining;
    while (at < end) {
        const uint8_t kind = ClassOf(*at);
        if (kind == kSkip) {
            ++at;  // spaces, line ends, ? : . ' & ; and everything else
            continue;
        }
        if (kind == kQuote) {
            const QvxChar* start = at + 1;
            const QvxChar* close = start;
            while (close < end && *close != u'"') {
                ++close;
            }
            if (close == end) {  // the text ends inside the string: drop it
                position = end;
                remaining = 0;
                return kTokenNone;
            }
            SetToken(start, uint32_t(close - start));
            position = close + 1;
            remaining = uint32_t(end - position);
            return kTokenName;
        }
        if (kind == kNameChar) {
            const QvxChar* stop = at + 1;
            while (stop < end && ClassOf(*stop) == kNameChar) {
                ++stop;
            }
            SetToken(at, uint32_t(stop - at));
            position = stop;
            remaining = uint32_t(end - stop);
            return kTokenName;
        }
        position = at + 1;
        remaining = uint32_t(end - position);
        switch (kind) {
            case kOpen:
                return kTokenOpen;
            case kClose:
                return kTokenClose;
            case kEquals:
                return kTokenEquals;
            case kSlash:
                return kTokenSlash;
            default:
                return kTokenBang;
        }
    }
    position = end;
    remaining = 0;
    return kTokenNone;
}

uint32_t CXMLParser::NextToken() {
    uint32_t kind = GetToken();
    while (kind == kTokenNone && remaining > 0) {
        kind = GetToken();
    }
    return kind;
}

void CXMLParser::SkipToTagEnd() {
    for (;;) {
        const uint32_t kind = NextToken();
        if (kind == kTokenClose || kind == kTokenEnd || kind == kTokenNone) {
            return;
        }
    }
}

uint32_t CXMLParser::ParseElement(XMLNode* element) {
    XMLAttribute* tail = nullptr;
    uint32_t kind = NextToken();
    while (kind == kTokenName) {
        const TokenText attributeName = token;
        kind = NextToken();
        if (kind == kTokenEnd) {
            return 0;
        }
        if (kind != kTokenEquals) {
            continue;  // a name without "=" is dropped; a following name starts anew
        }
        kind = NextToken();
        if (kind == kTokenEnd) {
            return 0;
        }
        if (kind != kTokenName) {
            break;
        }
        XMLAttribute* attribute = NewAttribute(attributeName, token);
        if (attribute != nullptr) {
            if (tail == nullptr) {
                element->attributes = attribute;
            } else {
                tail->next = attribute;
            }
            tail = attribute;
        }
        kind = NextToken();
        if (kind == kTokenEnd) {
            return 0;
        }
    }
    if (kind == kTokenSlash) {
        SkipToTagEnd();
        return kTokenSlash;
    }
    if (kind == kTokenClose) {
        return kTokenClose;
    }
    return 0;
}

void CXMLParser::ParseContent(XMLNode* start) {
    if (start == nullptr) {
        return;
    }
    FindLastChild(start);
    // The nesting of open elements is kept in the nodes' parent links instead of the call stack:
    // a text of a million unclosed elements must not overflow it.
    XMLNode* node = start;
    uint32_t previous = 0;
    for (;;) {
        if (previous == kTokenEnd) {
            return;  // the end of the text ends every open element
        }
        const uint32_t current = NextToken();
        if (previous == kTokenOpen) {
            previous = 0;
            if (current == kTokenName) {
                XMLNode* child = NewNode(token);
                if (child == nullptr) {
                    remaining = 0;  // out of memory: keep what was read
                    return;
                }
                AppendChild(node, child);
                if (ParseElement(child) == kTokenClose) {
                    child->parent = node;
                    node = child;
                }
            } else if (current == kTokenSlash) {
                SkipToTagEnd();
                if (node == start) {
                    return;
                }
                node = node->parent;  // a closing tag closes the innermost open element
            } else if (current == kTokenBang) {
                SkipToTagEnd();
            }
            continue;
        }
        if (previous == kTokenName) {
            SetNodeText(node);
        }
        previous = current;
    }
}

int CXMLParser::GetAttribute(const XMLNode* node, const QvxChar* name, QvxChar* value) {
    if (value != nullptr) {
        value[0] = 0;
    }
    if (name == nullptr || value == nullptr || node == nullptr) {
        return 0;
    }
    for (const XMLAttribute* attribute = node->attributes; attribute != nullptr;
         attribute = attribute->next) {
        if (WideCompare(attribute->name, name) == 0) {
            WideCopy(value, kMaxPath, attribute->value);
            return 1;
        }
    }
    return 0;
}

}  // namespace qvx
