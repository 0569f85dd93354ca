/*
 * Selects a printer model from an XML database and answers queries from that model's element:
 * which commands to send, how the device behaves and how its status bits are rearranged. A
 * selection by identifier or by name parses the database into a temporary tree, copies the
 * matching Device element into the object's own parser and points selected at the copy, which
 * later queries read. Two queries go by the print spooler's model name instead and read the
 * database anew. The members are guarded by one lock, which the small lookup helpers expect their
 * caller to hold already.
 */
#include "model/device_identify.h"

#include <cstring>
#include <string>

#include "platform/loader.h"
#include "platform/wide.h"

namespace qvx {

namespace {

constexpr const QvxChar* kDatabaseFileName = u"Quorvex.dat";

// Names of the database schema.
constexpr const QvxChar* kDevice = u"Device";
constexpr const QvxChar* kModelID = u"ModelID";
constexpr const QvxChar* kModelName = u"ModelName";
constexpr const QvxChar* kOfflineDLEEOT = u"OfflineCommand_DLEEOT";
constexpr const QvxChar* kOfflineDLEDC4 = u"OfflineCommand_DLEDC4";
constexpr const QvxChar* kEnableASB = u"EnableASB";
constexpr const QvxChar* kGetInfo = u"GetInfo";

// Leading-integer rule: white space, an optional sign, digits up to the first other character;
// 0 without digits. Saturates instead of overflowing.
int64_t ReadNumber(const QvxChar* text) {
    if (text == nullptr) {
        return 0;
    }
    while (*text == u' ' || *text == u'\t' || *text == u'\n' || *text == u'\r' || *text == u'\v' ||
           *text == u'\f') {
        ++text;
    }
    bool negative = false;
    if (*text == u'+' || *text == u'-') {
        negative = *text == u'-';
        ++text;
    }
    int64_t value = 0;
    while (*text >= u'0' && *text <= u'9') {
        // No further digit is taken in once the value has reached 2^40, so it stays below 10 *
        // 2^40 and cannot overflow. The remaining digits are still stepped over.
        if (value < (int64_t{1} << 40)) {
            value = value * 10 + (*text - u'0');
        }
        ++text;
    }
    return negative ? -value : value;
}

bool IsDigit(QvxChar ch) {
    return ch >= u'0' && ch <= u'9';
}

// Looks at direct children only and returns the first of that name; a repeated element further on
// is ignored.
const XMLNode* FindChild(const XMLNode* parent, const QvxChar* name) {
    if (parent == nullptr || name == nullptr) {
        return nullptr;
    }
    for (const XMLNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) {
        if (WideCompare(child->name, name) == 0) {
            return child;
        }
    }
    return nullptr;
}

// The Device elements among the children of the document element (the first top-level node).
const XMLNode* NextDevice(const XMLNode* node) {
    // A node that is a Device itself is returned as it is, so a walk has to pass nextSibling to
    // move on; passing the current device again would never end.
    while (node != nullptr && WideCompare(node->name, kDevice) != 0) {
        node = node->nextSibling;
    }
    return node;
}

const XMLNode* FirstDevice(const CXMLParser& tree) {
    const XMLNode* document = tree.GetDocumentElement();
    return document != nullptr ? NextDevice(document->firstChild) : nullptr;
}

// Success can come with an empty text, which is why callers that care test value[0] as well. The
// value is emptied first, so a missing element leaves no old text in it. No size is passed: the
// local buffers used with it hold kMaxPath characters.
bool ReadValue(const XMLNode* device, const QvxChar* element, const QvxChar* attribute, QvxChar* value) {
    value[0] = 0;
    if (device == nullptr || element == nullptr || attribute == nullptr) {
        return false;
    }
    return CXMLParser::GetAttribute(FindChild(device, element), attribute, value) == 1;
}

// False for a missing, empty or non-numeric value as well as for 0; "2" and "-1" both give true.
bool ValueNonZero(const XMLNode* device, const QvxChar* element, const QvxChar* attribute) {
    QvxChar value[kMaxPath];
    return ReadValue(device, element, attribute, value) && value[0] != 0 && ReadNumber(value) != 0;
}

// The Device that SelectModelByName picks: the exact name at once, else the last similar one.
const XMLNode* FindByName(const CXMLParser& tree, const QvxChar* name) {
    const XMLNode* candidate = nullptr;
    QvxChar value[kMaxPath];
    for (const XMLNode* device = FirstDevice(tree); device != nullptr;
         device = NextDevice(device->nextSibling)) {
        if (CXMLParser::GetAttribute(device, kModelName, value) != 1) {
            continue;
        }
        if (WideCompare(value, name) == 0) {
            return device;
        }
        // A further similar entry replaces this one, so the order of the database decides between
        // several. The walk goes on because an exact name may still follow.
        if (CDeviceIdentify::IsSimilarModelName(value, name)) {
            candidate = device;
        }
    }
    return candidate;
}

// On entry size holds the room in buffer, on success the length of the command. On failure it
// stays unchanged, so the caller does not learn how much room was needed.
int WriteCommand(const uint8_t* bytes, uint32_t length, uint8_t* buffer, uint32_t* size) {
    if (buffer == nullptr || size == nullptr || *size < length) {
        return 0;
    }
    std::memcpy(buffer, bytes, length);
    *size = length;
    return 1;
}

// Digits right after position, as a number (saturating); end receives the first non-digit.
uint64_t ReadDigits(const QvxChar* position, const QvxChar** end) {
    uint64_t value = 0;
    while (IsDigit(*position)) {
        if (value < (uint64_t{1} << 40)) {
            value = value * 10 + (*position - u'0');
        }
        ++position;
    }
    *end = position;
    return value;
}

// Ends the plain suffix after a model number. Only the capitals I, V and X count as the start of a
// generation here. The terminator is a stop too, which keeps the suffix comparison inside both
// strings.
bool IsGenerationStop(QvxChar ch) {
    return ch == 0 || ch == u'I' || ch == u'V' || ch == u'X' || ch == u' ' || ch == u'-';
}

bool ContainsLineMarker(const QvxChar* name) {
    return WideFind(name, u"ZH-") != nullptr || WideFind(name, u"PF-") != nullptr ||
           WideFind(name, u"ZH/PF") != nullptr;
}

// A capital lies 32 below its small letter, so 'v' (0x76) becomes 'V' (0x56). Other characters
// pass unchanged.
QvxChar UpperRoman(QvxChar ch) {
    return (ch == u'i' || ch == u'v' || ch == u'x') ? ch - 32 : ch;
}

// The 0 for other characters, the terminator among them, is what ends the reading in
// RomanNumeralValue.
uint32_t RomanLetterValue(QvxChar upper) {
    switch (upper) {
        case u'I':
            return 1;
        case u'V':
            return 5;
        case u'X':
            return 10;
        default:
            return 0;
    }
}

// The model name of the first queue on port that gives one: its "ModelName" printer data, else
// the second word of its driver name.
std::u16string FindSpoolerModelName(const SpoolerFunctions* functions, const std::u16string& port) {
    std::vector<PrinterQueueInfo> queues;
    if (!functions->enumerateQueues(&queues)) {
        return std::u16string();
    }
    for (const PrinterQueueInfo& queue : queues) {
        if (queue.portName != port) {
            continue;
        }
        std::u16string data;
        // The value is read into 520 bytes: a longer one does not fit and counts as unread.
        if (functions->getQueueData(queue.name.c_str(), u"ModelName", &data) && data.size() > 3 &&
            data.size() < kMaxPath) {
            return data;
        }
        const size_t space = queue.driverName.find(u' ');
        if (space != std::u16string::npos) {
            // In "Quorvex QK-T88V Receipt" the spaces are at 7 and 15, so the seven characters
            // from index 8 give "QK-T88V". Without a second space the rest of the name is taken.
            // Two spaces in a row give an empty word, and the search goes on with the next queue.
            const size_t next = queue.driverName.find(u' ', space + 1);
            std::u16string found =
                queue.driverName.substr(space + 1, next == std::u16string::npos ? next : next - space - 1);
            if (!found.empty()) {
                return found;
            }
        }
    }
    return std::u16string();
}

// The folder of the module that holds this code, with its separator.
void LibraryFolder(QvxChar* folder, size_t capacity) {
    folder[0] = 0;
    QvxChar path[kMaxPath] = {};
    // The address of this very function tells which module is meant. If its path cannot be had,
    // folder stays empty and the database path becomes the bare file name.
    if (GetModuleFileName(reinterpret_cast<const void*>(&LibraryFolder), path, kMaxPath) == 0) {
        return;
    }
    size_t cut = 0;
    for (size_t i = 0; path[i] != 0; ++i) {
        if (path[i] == u'/' || path[i] == u'\\') {
            // The last separator wins: "/usr/lib/libQuorvex.so" is cut at 9, which leaves
            // "/usr/lib/". Without a separator the cut stays at 0 and the folder is empty.
            cut = i + 1;
        }
    }
    path[cut] = 0;
    WideCopy(folder, capacity, path);
}

}  // namespace

// Sets the default path only. The database is read later, by a selection or a spooler query, so
// the path can still be changed before that.
CDeviceIdentify::CDeviceIdentify(CInstanceList* owner) : owner(owner) {
    QvxChar folder[kMaxPath];
    LibraryFolder(folder, kMaxPath);
    SetDatabaseFolder(folder);
}

CDeviceIdentify::~CDeviceIdentify() = default;

void CDeviceIdentify::SetDatabaseFolder(const QvxChar* folder) {
    QvxChar path[kMaxPath] = {};
    WideCopy(path, kMaxPath, folder);
    const size_t length = WideLength(path);
    // An empty folder gets no separator, which would turn the bare file name into one in the root
    // directory.
    if (length > 0 && path[length - 1] != u'/' && path[length - 1] != u'\\') {
        WideAppend(path, kMaxPath, u"/");
    }
    WideAppend(path, kMaxPath, kDatabaseFileName);
    SetDatabasePath(path);
}

void CDeviceIdentify::SetDatabasePath(const QvxChar* path) {
    ScopedLock guard(lock);
    encrypt.SetPath(path);
}

// The pointer is kept, and GetSpoolerModelName uses it after releasing the lock, so the table must
// stay valid while a query may be running. Null selects the system spooler.
void CDeviceIdentify::SetSpooler(const SpoolerFunctions* functions) {
    ScopedLock guard(lock);
    spooler = functions;
}

void CDeviceIdentify::SetDeviceName(const QvxChar* name) {
    ScopedLock guard(lock);
    WideCopy(deviceName, kMaxPath, name);
}

void CDeviceIdentify::SetClientKind(uint32_t kind) {
    ScopedLock guard(lock);
    clientKind = kind;
}

uint32_t CDeviceIdentify::GetClientKind() {
    ScopedLock guard(lock);
    return clientKind;
}

void CDeviceIdentify::SetFamilyType(uint32_t type) {
    ScopedLock guard(lock);
    familyType = type;
}

uint32_t CDeviceIdentify::GetFamilyType() {
    ScopedLock guard(lock);
    return familyType;
}

void CDeviceIdentify::SetClearAsbByte4(uint32_t value) {
    ScopedLock guard(lock);
    clearAsbByte4 = value;
}

uint32_t CDeviceIdentify::GetClearAsbByte4() {
    ScopedLock guard(lock);
    return clearAsbByte4;
}

uint32_t CDeviceIdentify::GetIdByte() {
    ScopedLock guard(lock);
    return idByte;
}

uint32_t CDeviceIdentify::GetExtendedId() {
    ScopedLock guard(lock);
    return extendedId;
}

uint32_t CDeviceIdentify::GetNameNeeded() {
    ScopedLock guard(lock);
    return nameNeeded;
}

bool CDeviceIdentify::IsModelSelected() {
    ScopedLock guard(lock);
    return selected != nullptr;
}

size_t CDeviceIdentify::KeptModelBytes() {
    ScopedLock guard(lock);
    return parser.Arena().BytesUsed();
}

bool CDeviceIdentify::Load(CEncrypt& reader, CXMLParser& tree) {
    // Cleared before the read, so that a failed read does not leave the content of an earlier one
    // in the tree.
    tree.Clear();
    if (!reader.Load()) {
        return false;
    }
    tree.SetInput(reader.GetText(), reader.GetTextLength());
    tree.ParseContent(tree.GetRoot());
    return true;
}

// Splits a ModelID into the same two parts that SelectModelByID takes. Up to 127 the number is
// idByte itself; above that idByte is 1 and the number goes to extendedId. So 45 gives 45 and 0,
// while 200 gives 1 and 200.
void CDeviceIdentify::StoreIdentifier(const XMLNode* device) {
    QvxChar value[kMaxPath];
    CXMLParser::GetAttribute(device, kModelID, value);
    const int64_t id = ReadNumber(value);
    if (id > 127) {
        idByte = 1;
        extendedId = static_cast<uint32_t>(id);
    } else {
        idByte = static_cast<uint8_t>(id);
        extendedId = 0;
    }
}

// Only the selected model's element stays in memory: the database it came from, and the text it
// was read from, would otherwise stay for every open port (a database of a thousand models is a
// few hundred kilobytes per port), and no query reads anything but that element after a selection.
bool CDeviceIdentify::LoadDatabase(CEncrypt& reader, CXMLParser& tree) {
    // The member encrypt only supplies the path here; the text is loaded into the caller's reader.
    reader.SetPath(encrypt.GetPath());
    return Load(reader, tree);
}

// The device belongs to a tree that is local to the caller, so it is copied into the member parser
// and selected points into that copy. Callers have set selected to null before, so a null device
// or a failed copy leaves the port without a selection.
int CDeviceIdentify::KeepSelected(const XMLNode* device) {
    if (device == nullptr || !parser.CopyFrom(device)) {
        return 0;
    }
    selected = parser.GetDocumentElement();
    return 1;
}

int CDeviceIdentify::SelectModelByID(uint8_t idByteIn, uint32_t extendedIdIn, const QvxChar* name) {
    ScopedLock guard(lock);
    idByte = idByteIn;
    // Kept even if no model is found below, so GetModelName can still return it.
    WideCopy(modelName, kMaxPath, name);
    // This points into the tree of parser and has to be reset along with it; otherwise an early
    // return would leave it pointing at cleared nodes.
    selected = nullptr;
    parser.Clear();
    nameNeeded = 1;
    // An idByteIn of 1 means that the identifier is in extendedIdIn: 45 with 0 looks for 45, and 1
    // with 200 looks for 200. A wanted value of 0 is refused below; a ModelID without digits would
    // also read as 0 and match it.
    const uint32_t wanted = idByteIn == 1 ? extendedIdIn : idByteIn;
    CEncrypt reader;
    CXMLParser tree;
    if (wanted == 0 || !LoadDatabase(reader, tree)) {
        return 0;
    }
    const XMLNode* candidate = nullptr;
    QvxChar value[kMaxPath];
    for (const XMLNode* device = FirstDevice(tree); device != nullptr;
         device = NextDevice(device->nextSibling)) {
        if (CXMLParser::GetAttribute(device, kModelID, value) != 1 ||
            ReadNumber(value) != static_cast<int64_t>(wanted)) {
            continue;
        }
        // The buffer held the identifier until here and now takes the name. An entry without a
        // name ends the search at once.
        if (CXMLParser::GetAttribute(device, kModelName, value) != 1 || value[0] == 0) {
            nameNeeded = 0;  // the identifier alone decides
            return KeepSelected(device);
        }
        // Without a device name the first entry with this identifier is taken. With one, an exact
        // name ends the search, while a similar one is only remembered and used if no exact one
        // follows.
        if (modelName[0] == 0 || WideCompare(value, modelName) == 0) {
            return KeepSelected(device);
        }
        if (IsSimilarModelName(value, modelName)) {
            candidate = device;
        }
    }
    return KeepSelected(candidate);
}

int CDeviceIdentify::SelectModelByName(uint32_t* identifier, const QvxChar* name) {
    ScopedLock guard(lock);
    WideCopy(modelName, kMaxPath, name);
    selected = nullptr;
    parser.Clear();
    CEncrypt reader;
    CXMLParser tree;
    if (modelName[0] == 0 || !LoadDatabase(reader, tree)) {
        return 0;
    }
    if (KeepSelected(FindByName(tree, modelName)) == 0) {
        return 0;
    }
    // Brings idByte and extendedId in line with the model found by name. The caller gets the two
    // joined back into one number.
    StoreIdentifier(selected);
    if (identifier != nullptr) {
        *identifier = idByte == 1 ? extendedId : idByte;
    }
    return 1;
}

int CDeviceIdentify::GetModelName(QvxChar* buffer, uint32_t* size, QvxChar* name) {
    ScopedLock guard(lock);
    QvxChar found[kMaxPath] = {};
    // The name passed to the last selection goes first. The "id" attribute of the selected element
    // is used only when that name is empty.
    if (modelName[0] != 0) {
        WideCopy(found, kMaxPath, modelName);
    } else if (selected == nullptr || CXMLParser::GetAttribute(selected, u"id", found) != 1 ||
               found[0] == 0) {
        return 0;
    }
    // Filled before the size checks, so the caller gets the name here even when the result is 0
    // because size is null or the buffer too small. It needs room for kMaxPath characters.
    if (name != nullptr) {
        WideCopy(name, kMaxPath, found);
    }
    if (size == nullptr) {
        return 0;
    }
    // Counts the terminator: "QK-T88V" needs 8. Unlike the command builders, this method reports
    // the needed size when the buffer is missing or too small.
    const uint32_t needed = static_cast<uint32_t>(WideLength(found)) + 1;
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return 0;
    }
    WideCopy(buffer, needed, found);
    *size = needed;
    return 1;
}

bool CDeviceIdentify::ReadSelected(const QvxChar* element, const QvxChar* attribute, QvxChar* value) const {
    return ReadValue(selected, element, attribute, value);
}

bool CDeviceIdentify::SelectedNonZero(const QvxChar* element, const QvxChar* attribute) const {
    return ValueNonZero(selected, element, attribute);
}

int CDeviceIdentify::GetModelValue(const QvxChar* element, const QvxChar* attribute, QvxChar* value) {
    if (value == nullptr) {
        return 0;
    }
    ScopedLock guard(lock);
    return ReadSelected(element, attribute, value) ? 1 : 0;
}

// Reads an attribute of the Device element itself, whereas GetModelValue reads one of a child
// element.
int CDeviceIdentify::GetDeviceAttribute(const QvxChar* attribute, QvxChar* value) {
    ScopedLock guard(lock);
    return CXMLParser::GetAttribute(selected, attribute, value);
}

int CDeviceIdentify::GetSpoolerModelName(QvxChar* name) {
    if (name != nullptr) {
        name[0] = 0;
    }
    if (name == nullptr) {
        return 0;
    }
    const SpoolerFunctions* functions = nullptr;
    std::u16string port;
    {
        ScopedLock guard(lock);
        if (deviceName[0] == 0) {
            return 0;
        }
        // Only a name that was found is kept. After a failure the next call asks the spooler
        // again.
        if (spoolerModelName[0] != 0) {
            WideCopy(name, kMaxPath, spoolerModelName);
            return 1;
        }
        functions = spooler != nullptr ? spooler : GetSystemSpooler();
        // Built as a copy under the lock, because deviceName and familyType may be changed by
        // another thread while the spooler is being asked.
        port = std::u16string(deviceName) + GetSpoolerPortSuffix(familyType);
    }
    // The spooler is asked without the lock: it may take long to answer (a scheduler that is
    // down), and every query of the port, the status bits of each ASB among them, would wait.
    const std::u16string found = FindSpoolerModelName(functions, port);
    if (found.empty()) {
        return 0;
    }
    // Another thread may have asked at the same time and stored its answer already; the later
    // answer replaces it.
    ScopedLock guard(lock);
    WideCopy(spoolerModelName, kMaxPath, found.c_str());
    WideCopy(name, kMaxPath, spoolerModelName);
    return 1;
}

// Tells whether a database entry can serve a device of a related name. Series letter, number and
// suffix must agree, and the entry's generation must not be later than the device's: "QK-T88IV"
// serves a "QK-T88V" because 4 <= 5, but not the other way round. The two arguments therefore
// cannot be exchanged.
bool CDeviceIdentify::IsSimilarModelName(const QvxChar* databaseName, const QvxChar* deviceName) {
    if (databaseName == nullptr || deviceName == nullptr) {
        return false;
    }
    const QvxChar* d = WideFind(databaseName, u"QK-");
    if (d == nullptr) {
        // A database name without "QK-" is similar when both names contain a line marker. It need
        // not be the same marker.
        return ContainsLineMarker(databaseName) && ContainsLineMarker(deviceName);
    }
    const QvxChar* n = WideFind(deviceName, u"QK-");
    if (n == nullptr) {
        return false;
    }
    d += 3;
    n += 3;
    const QvxChar series = *d;
    if (series != *n) {
        return false;
    }
    if (series != 0) {  // never step over the terminator of a name that ends in "QK-"
        ++d;
        ++n;
    }
    const uint64_t dNumber = ReadDigits(d, &d);
    const uint64_t nNumber = ReadDigits(n, &n);
    const uint64_t difference = dNumber > nNumber ? dNumber - nNumber : nNumber - dNumber;
    // In series J, numbers exactly 100 apart are accepted at once, with no look at suffix or
    // generation: "QK-J2000" and "QK-J2100" match in both directions.
    if (series == u'J' && difference == 100) {
        return true;
    }
    if (dNumber != nNumber) {
        return false;
    }
    // Runs until both sides stand at a stop. If only one side does, the two characters differ and
    // the loop is left, so neither pointer passes its terminator.
    while (!IsGenerationStop(*d) || !IsGenerationStop(*n)) {
        if (*d != *n) {
            return false;  // the suffixes before the generation differ
        }
        ++d;
        ++n;
    }
    return RomanNumeralValue(d) <= RomanNumeralValue(n);
}

// Adds up runs of equal letters, small or capital, and ends at the first other character. Text
// that does not begin with a numeral gives 0, so a model without a generation ranks before each
// one that has a numeral.
int32_t CDeviceIdentify::RomanNumeralValue(const QvxChar* text) {
    if (text == nullptr) {
        return 0;
    }
    int32_t total = 0;
    int32_t previousRun = 0;
    int32_t previousSingle = 0;
    while (RomanLetterValue(UpperRoman(*text)) != 0) {
        const QvxChar letter = UpperRoman(*text);
        const int32_t single = static_cast<int32_t>(RomanLetterValue(letter));
        int32_t run = 0;
        while (UpperRoman(*text) == letter) {
            run += single;
            ++text;
        }
        if (previousRun != 0 && run > previousRun) {
            // Only a single letter can be subtracted. In "IIV" previousSingle is 1 but previousRun
            // is 2, so the result is 2.
            if (previousSingle < previousRun) {
                return total;  // "IIV" and the like: no value beyond what was read
            }
            // The smaller run is already in the total and so has to come off twice: "XIV" goes
            // from 10 to 11 and then to 11 + 5 - 2 = 14.
            total = total + run - 2 * previousRun;
        } else {
            total += run;
        }
        previousRun = run;
        previousSingle = single;
    }
    return total;
}

// Moves status bits to the positions that the selected model lists. The output receives the
// unchanged value first, so a return without a usable list, or with a malformed one, still leaves
// the caller a complete status word.
int CDeviceIdentify::ApplyReverseBits(uint32_t value, uint32_t* customized) {
    if (customized == nullptr) {
        return 0;
    }
    *customized = value;
    ScopedLock guard(lock);
    QvxChar text[kMaxPath];
    if (!ReadSelected(u"BitCustomizeReverseBit", u"Value", text) || text[0] == 0) {
        return 1;
    }
    uint32_t positions[kMaxPath];
    uint32_t count = 0;
    for (size_t i = 0; text[i] != 0;) {
        // Looking one character ahead stays inside the text: after a digit there is at worst the
        // terminator, which fails the test.
        if (!IsDigit(text[i]) || !IsDigit(text[i + 1])) {
            return 0;  // malformed: the status stays as received
        }
        const uint32_t byteNumber = text[i] - u'0';
        const uint32_t bitNumber = text[i + 1] - u'0';
        // "13" gives (8 + 24 + 3) % 32 = 3 and "27" gives (16 + 24 + 7) % 32 = 15. Each position
        // uses up at least two characters of the text, so the array cannot overflow.
        positions[count++] = (byteNumber * 8 + 24 + bitNumber) % 32;  // ((B - 1) * 8 + b) mod 32
        i += 2;
        if (text[i] == u':' || text[i] == u',') {
            ++i;
        }
    }
    if (count < 2) {
        return 1;
    }
    bool swap = false;
    // Type is read for client kind 1 only. There "1" turns the copy into an exchange, and a
    // missing or empty Type leaves the value as received.
    if (clientKind == 1) {
        QvxChar type[kMaxPath];
        if (!ReadSelected(u"BitCustomizeReverseBit", u"Type", type) || type[0] == 0) {
            return 1;
        }
        swap = WideCompare(type, u"1") == 0;
    }
    uint32_t result = value;
    // Pairs work on the running result, so a later pair sees the changes of an earlier one; a
    // position without a partner is ignored. With "13:27" and a value of 0x8, bit 3 is copied to
    // bit 15, giving 0x8008. With swap, bit 3 also takes the old, clear bit 15, giving 0x8000.
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        const uint32_t source = 1u << positions[i];
        const uint32_t target = 1u << positions[i + 1];
        // Both bits are read before either is written; otherwise an exchange would copy the new
        // target bit back to the source.
        const bool sourceSet = (result & source) != 0;
        const bool targetSet = (result & target) != 0;
        result = sourceSet ? (result | target) : (result & ~target);
        if (swap) {
            result = targetSet ? (result | source) : (result & ~source);
        }
    }
    *customized = result;
    return 1;
}

// Writes the identifier as four base-92 digits, highest first, each raised by 0x20, so the bytes
// lie between 0x20 and 0x7B. For 100 the digits are 0, 0, 1 and 8, which gives 0x20 0x20 0x21
// 0x28. Identifiers that differ by a multiple of 92^4 (71639296) get the same bytes.
void CDeviceIdentify::EncodeProcessID(uint8_t* out, uint32_t identifier) {
    if (out == nullptr) {
        return;
    }
    out[0] = static_cast<uint8_t>((identifier / (92u * 92u * 92u)) % 92u + 0x20);
    out[1] = static_cast<uint8_t>((identifier / (92u * 92u)) % 92u + 0x20);
    out[2] = static_cast<uint8_t>((identifier / 92u) % 92u + 0x20);
    out[3] = static_cast<uint8_t>(identifier % 92u + 0x20);
}

bool CDeviceIdentify::HasTakenSensor() {
    ScopedLock guard(lock);
    return SelectedNonZero(kGetInfo, u"TakenSensor");
}

bool CDeviceIdentify::IsPaperEndFail() {
    ScopedLock guard(lock);
    QvxChar value[kMaxPath];
    // Only the number 1 counts here, not each non-zero value as in the neighbouring checks.
    return ReadSelected(u"PrintBehavior", u"PaperEndFail", value) && value[0] != 0 && ReadNumber(value) == 1;
}

bool CDeviceIdentify::IsReleaseActive() {
    ScopedLock guard(lock);
    return SelectedNonZero(u"InterruptPrinting", u"ReleaseActive");
}

bool CDeviceIdentify::SpoolerModelValueNonZero(const QvxChar* element, const QvxChar* attribute,
                                               QvxChar* foundName) {
    QvxChar name[kMaxPath] = {};
    // Called before the lock is taken here, because it locks for itself and must not hold up other
    // queries while the spooler answers.
    if (GetSpoolerModelName(name) != 1) {
        return false;
    }
    // Filled as soon as the spooler has given a name, even if the database then turns out not to
    // know it.
    if (foundName != nullptr) {
        WideCopy(foundName, kMaxPath, name);
    }
    ScopedLock guard(lock);
    // A reader of its own, so that the port's selected model stays as it is.
    CEncrypt reader;
    CXMLParser tree;
    if (!LoadDatabase(reader, tree)) {
        return false;
    }
    const XMLNode* device = FindByName(tree, name);
    if (device == nullptr) {
        return false;
    }
    // The port's idByte and extendedId take the values of this model, although selected stays as
    // it is.
    StoreIdentifier(device);
    return ValueNonZero(device, element, attribute);
}

bool CDeviceIdentify::IsRetryInitializeIfOnline() {
    return SpoolerModelValueNonZero(u"InitializeSupport", u"RetryInitializeIfOnline", nullptr);
}

// Adds bits to those the caller already has in flags and clears none. The result is 1 when at
// least one of the two settings applies, even if its bit was set before.
int CDeviceIdentify::GetSetMSWFlags(uint32_t* flags) {
    if (flags == nullptr) {
        return 0;
    }
    ScopedLock guard(lock);
    int set = 0;
    if (SelectedNonZero(u"SetMSW", u"BusyCondition")) {
        *flags |= 0x2;
        set = 1;
    }
    if (SelectedNonZero(u"SetMSW", u"StatusNotice")) {
        *flags |= 0x4;
        set = 1;
    }
    return set;
}

int CDeviceIdentify::GetOfflineCommand(uint8_t* buffer, uint32_t* size, bool useDatabase) {
    static const uint8_t kDleDc4[] = {0x10, 0x14, 0x07, 0x01};
    static const uint8_t kDleEot[] = {0x10, 0x04, 0x01};
    static const uint8_t kBoth[] = {0x10, 0x04, 0x01, 0x10, 0x14, 0x07, 0x01};
    ScopedLock guard(lock);
    QvxChar n1[kMaxPath];
    QvxChar fn7m1[kMaxPath];
    // The model decides only if both attributes exist. The fn7m1 setting is tested first and wins
    // when both are 1; with neither at 1 there is no command. Without a selection, or with an
    // attribute missing, both sequences are sent as one.
    if (useDatabase && selected != nullptr && ReadSelected(kOfflineDLEEOT, u"n1", n1) &&
        ReadSelected(kOfflineDLEDC4, u"fn7m1", fn7m1)) {
        if (ReadNumber(fn7m1) == 1) {
            return WriteCommand(kDleDc4, sizeof kDleDc4, buffer, size);
        }
        if (ReadNumber(n1) == 1) {
            return WriteCommand(kDleEot, sizeof kDleEot, buffer, size);
        }
        return 0;
    }
    return WriteCommand(kBoth, sizeof kBoth, buffer, size);
}

int CDeviceIdentify::GetRealTimeStatusCommand(uint8_t n, uint8_t a, uint8_t* buffer, uint32_t* size,
                                              bool useDatabase, QvxChar* attributeName) {
    // These three items take a second parameter, which shows in the attribute name and in the
    // command's length: n 4 gives "n4" and three bytes, n 7 with a 1 gives "n7a1" and four.
    const bool withA = n == 0 || n == 7 || n == 8;
    std::u16string name = u"n" + Utf8ToWide(std::to_string(n));
    if (withA) {
        name += u"a" + Utf8ToWide(std::to_string(a));
    }
    if (attributeName != nullptr) {
        // Filled before the model is consulted, so the name is there even when no command results.
        // The longest name, such as "n8a255", fits into the 12 characters with its terminator.
        WideCopy(attributeName, 12, name.c_str());
    }
    ScopedLock guard(lock);
    QvxChar value[kMaxPath];
    // Only an attribute that exists and is empty or 0 holds the command back. If it is missing,
    // the command is built as if there were no selection.
    if (useDatabase && selected != nullptr && ReadSelected(kOfflineDLEEOT, name.c_str(), value) &&
        (value[0] == 0 || ReadNumber(value) == 0)) {
        return 0;  // the model does not answer this item
    }
    const uint8_t command[] = {0x10, 0x04, n, a};
    return WriteCommand(command, withA ? 4 : 3, buffer, size);
}

int CDeviceIdentify::GetCustomizeCommand(uint8_t n, uint8_t* buffer, uint32_t* size) {
    ScopedLock guard(lock);
    QvxChar list[kMaxPath];
    if (n == 0 || !ReadSelected(kGetInfo, u"CustomizeValue", list)) {
        return 0;
    }
    for (const QvxChar* item = list; *item != 0;) {
        // ReadNumber stops at the comma and so reads one item. With the list "1,3,5" and n 3 the
        // second item matches, and the command ends in 0x03.
        const int64_t number = ReadNumber(item);
        if (number != 0 && number == n) {
            const uint8_t command[] = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x06, n};
            return WriteCommand(command, sizeof command, buffer, size);
        }
        while (*item != 0 && *item != u',') {
            ++item;
        }
        if (*item == u',') {
            ++item;
        }
    }
    return 0;
}

// Common body of the five builders that follow, which is why they take no lock themselves. Without
// a selected model the lookup fails and the result is 0.
int CDeviceIdentify::BuildIfEnabled(const QvxChar* attribute, const uint8_t* bytes, uint32_t length,
                                    uint8_t* buffer, uint32_t* size) {
    ScopedLock guard(lock);
    return SelectedNonZero(kEnableASB, attribute) ? WriteCommand(bytes, length, buffer, size) : 0;
}

int CDeviceIdentify::GetBaseASBCommand(uint8_t* buffer, uint32_t* size) {
    static const uint8_t kCommand[] = {0x1D, 0x61, 0xFF};
    return BuildIfEnabled(u"BaseASB", kCommand, sizeof kCommand, buffer, size);
}

int CDeviceIdentify::GetOfflineResponseCommand(uint8_t* buffer, uint32_t* size) {
    static const uint8_t kCommand[] = {0x1D, 0x28, 0x48, 0x03, 0x00, 0x31, 0x30, 0x32};
    return BuildIfEnabled(u"OfflineResponse", kCommand, sizeof kCommand, buffer, size);
}

int CDeviceIdentify::GetPrintAndFeedCommand(uint8_t* buffer, uint32_t* size) {
    static const uint8_t kCommand[] = {0x1D, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x02};
    return BuildIfEnabled(u"PrintAndFeed", kCommand, sizeof kCommand, buffer, size);
}

int CDeviceIdentify::GetEndActionFeelCommand(uint8_t* buffer, uint32_t* size) {
    static const uint8_t kCommand[] = {0x1D, 0x28, 0x58, 0x03, 0x00, 0x70, 0x30, 0x30};
    return BuildIfEnabled(u"EndActionFeel", kCommand, sizeof kCommand, buffer, size);
}

int CDeviceIdentify::GetBatchASBCommand(uint8_t* buffer, uint32_t* size) {
    static const uint8_t kCommand[] = {0x10, 0x14, 0x14, 0x00, 0x00, 0x01, 0x08};
    return BuildIfEnabled(u"BatchASB", kCommand, sizeof kCommand, buffer, size);
}

int CDeviceIdentify::GetBitCustomizeCommand(uint8_t* buffer, uint32_t* size, BitCustomizePairList* pairs) {
    ScopedLock guard(lock);
    QvxChar list[kMaxPath];
    if (!ReadSelected(u"BitCustomize", u"Value", list)) {
        return 0;
    }
    BitCustomizePairList found;
    for (const QvxChar* item = list; *item != 0;) {
        const QvxChar* end = item;
        const QvxChar* colon = nullptr;
        while (*end != 0 && *end != u',') {
            if (*end == u':' && colon == nullptr) {
                colon = end;
            }
            ++end;
        }
        const int64_t a = ReadNumber(item);
        // An entry without a colon, or whose first number is 0, is passed over. Once the list is
        // full, further pairs are left out, which keeps the writes inside the arrays.
        if (colon != nullptr && a != 0 && found.count < kMaxBitCustomizePairs) {
            found.a[found.count] = static_cast<uint8_t>(a);
            found.b[found.count] = static_cast<uint8_t>(ReadNumber(colon + 1));
            ++found.count;
        }
        item = *end == u',' ? end + 1 : end;
    }
    if (found.count == 0) {
        return 0;
    }
    // Covers the byte 0x61 and two bytes for each pair, and goes into the command low byte first.
    // "1:2,3:4" gives 5 and the ten bytes 1D 28 42 05 00 61 01 02 03 04.
    const uint32_t parameterLength = 2 * found.count + 1;
    uint8_t command[6 + 2 * kMaxBitCustomizePairs] = {0x1D,
                                                      0x28,
                                                      0x42,
                                                      static_cast<uint8_t>(parameterLength & 0xFF),
                                                      static_cast<uint8_t>(parameterLength >> 8),
                                                      0x61};
    for (uint32_t i = 0; i < found.count; ++i) {
        command[6 + 2 * i] = found.a[i];
        command[7 + 2 * i] = found.b[i];
    }
    if (WriteCommand(command, 6 + 2 * found.count, buffer, size) != 1) {
        return 0;
    }
    // Handed out only together with a complete command; on failure the caller's list stays as it
    // was.
    if (pairs != nullptr) {
        *pairs = found;
    }
    return 1;
}

int CDeviceIdentify::GetProcessIDCommand(uint32_t identifier, uint8_t* buffer, uint32_t* size,
                                         uint32_t* answerEvent) {
    ScopedLock guard(lock);
    QvxChar type[kMaxPath];
    // An empty Type has to be refused here, because ReadNumber would make it 0 and so choose the
    // first kind.
    if (!ReadSelected(u"ProcessID", u"Type", type) || type[0] == 0) {
        return 0;
    }
    const int64_t kind = ReadNumber(type);
    int result = 0;
    uint32_t event = 0;
    if (kind == 0) {
        uint8_t command[] = {0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30, 0, 0, 0, 0};
        // Replaces the last four bytes, index 7 to 10. The other kind sends a fixed command and
        // makes no use of the identifier.
        EncodeProcessID(command + 7, identifier);
        result = WriteCommand(command, sizeof command, buffer, size);
        event = kProcessIDAnswerEvent;
    } else if (kind == 1) {
        static const uint8_t kCommand[] = {0x1D, 0x72, 0x01};
        result = WriteCommand(kCommand, sizeof kCommand, buffer, size);
        event = kStatusAnswerEvent;
    }
    // Left unchanged when no command was written, so the caller must not read it after a result of
    // 0.
    if (result == 1 && answerEvent != nullptr) {
        *answerEvent = event;
    }
    return result;
}

// Depends on the model that the spooler names, not on the selected one, so it can succeed before a
// selection. It takes no lock, since SpoolerModelValueNonZero does so itself.
int CDeviceIdentify::GetRealTimeInkStatusCommand(uint8_t* buffer, uint32_t* size, QvxChar* foundName) {
    static const uint8_t kCommand[] = {0x10, 0x14, 0x07, 0x03};
    // Emptied first, so that after a result of 0 an empty name means the spooler gave none, while
    // a filled one means that the later steps failed.
    if (foundName != nullptr) {
        foundName[0] = 0;
    }
    if (!SpoolerModelValueNonZero(kGetInfo, u"RealTimeInkStatus", foundName)) {
        return 0;
    }
    return WriteCommand(kCommand, sizeof kCommand, buffer, size);
}

}  // namespace qvx
