#include "model/xml_parser.h"

#include <new>

#include "platform/wide.h"

namespace qvx {

namespace {

bool IsNameChar(QvxChar ch) {
    return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') ||
           ch == u'-' || ch == u'_';
}

void FreeAttributes(XMLAttribute* attribute) {
    while (attribute != nullptr) {
        XMLAttribute* next = attribute->next;
        delete attribute;
        attribute = next;
    }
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

void FreeXMLNodes(XMLNode* node) {
    // Rotate first children into the sibling chain, so every node is freed once without a stack.
    while (node != nullptr) {
        if (node->firstChild != nullptr) {
            XMLNode* child = node->firstChild;
            node->firstChild = child->nextSibling;
            child->nextSibling = node;
            node = child;
        } else {
            XMLNode* next = node->nextSibling;
            FreeAttributes(node->attributes);
            delete node;
            node = next;
        }
    }
}

CXMLParser::~CXMLParser() {
    Clear();
}

void CXMLParser::Clear() {
    FreeXMLNodes(root.firstChild);
    FreeAttributes(root.attributes);
    root = XMLNode();
}

void CXMLParser::SetInput(const QvxChar* text, uint32_t length) {
    position = text;
    remaining = text != nullptr ? length : 0;
}

void CXMLParser::Parse(const QvxChar* text, uint32_t length) {
    Clear();
    SetInput(text, length);
    ParseContent(&root);
}

void CXMLParser::SetToken(const QvxChar* start, size_t length) {
    if (length > kMaxPath - 1) {
        length = kMaxPath - 1;
    }
    for (size_t i = 0; i < length; ++i) {
        token[i] = start[i];
    }
    token[length] = 0;
}

uint32_t CXMLParser::GetToken() {
    if (position == nullptr || remaining == 0) {
        return kTokenEnd;
    }
    while (remaining > 0) {
        const QvxChar ch = *position;
        if (ch == u'"') {
            const QvxChar* start = position + 1;
            const uint32_t left = remaining - 1;
            uint32_t i = 0;
            while (i < left && start[i] != u'"') {
                ++i;
            }
            if (i == left) {  // the text ends inside the string: drop it
                position += remaining;
                remaining = 0;
                return kTokenNone;
            }
            SetToken(start, i);
            position = start + i + 1;
            remaining = left - i - 1;
            return kTokenName;
        }
        if (IsNameChar(ch)) {
            uint32_t i = 0;
            while (i < remaining && IsNameChar(position[i])) {
                ++i;
            }
            SetToken(position, i);
            position += i;
            remaining -= i;
            return kTokenName;
        }
        ++position;
        --remaining;
        switch (ch) {
            case u'<':
                return kTokenOpen;
            case u'>':
                return kTokenClose;
            case u'=':
                return kTokenEquals;
            case u'/':
                return kTokenSlash;
            case u'!':
                return kTokenBang;
            default:
                break;  // spaces, line ends, ? : . ' & ; and everything else
        }
    }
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
    QvxChar attributeName[kMaxPath];
    uint32_t kind = NextToken();
    while (kind == kTokenName) {
        WideCopy(attributeName, kMaxPath, token);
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
        XMLAttribute* attribute = new (std::nothrow) XMLAttribute;
        if (attribute != nullptr) {
            WideCopy(attribute->name, kMaxPath, attributeName);
            WideCopy(attribute->value, kMaxPath, token);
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
                XMLNode* child = new (std::nothrow) XMLNode;
                if (child == nullptr) {
                    remaining = 0;  // out of memory: keep what was read
                    return;
                }
                WideCopy(child->name, kMaxPath, token);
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
            WideCopy(node->text, kMaxPath, token);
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
