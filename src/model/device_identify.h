// The model database of one port instance: selects the Device entry of the connected model
// from "Quorvex.dat" (next to libQuorvex) and answers what the device check, the send engine
// and the response path ask about it. Every operation takes the object's lock.
#pragma once

#include <cstdint>

#include "model/encrypt.h"
#include "model/xml_parser.h"
#include "platform/spooler.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace qvx {

class CInstanceList;

constexpr uint32_t kMaxBitCustomizePairs = 130;  // a 259-character value holds at most this many

struct BitCustomizePairList {
    uint32_t count = 0;
    uint8_t a[kMaxBitCustomizePairs] = {};
    uint8_t b[kMaxBitCustomizePairs] = {};
};

// Answer events of the process-identifier requests.
constexpr uint32_t kProcessIDAnswerEvent = 0x50016;
constexpr uint32_t kStatusAnswerEvent = 0x50011;

class CDeviceIdentify {
  public:
    // owner is not owned and may be null.
    explicit CDeviceIdentify(CInstanceList* owner);
    virtual ~CDeviceIdentify();
    CDeviceIdentify(const CDeviceIdentify&) = delete;
    CDeviceIdentify& operator=(const CDeviceIdentify&) = delete;

    // Where "Quorvex.dat" is looked for instead of the library's folder.
    void SetDatabaseFolder(const QvxChar* folder);
    // The full path of the database file.
    void SetDatabasePath(const QvxChar* path);
    const QvxChar* GetDatabasePath() const { return encrypt.GetPath(); }
    // The spooler asked by GetSpoolerModelName; null puts the system's back.
    void SetSpooler(const SpoolerFunctions* functions);

    // Set by the port instance and the lock gate.
    void SetDeviceName(const QvxChar* name);
    void SetClientKind(uint32_t kind);
    uint32_t GetClientKind();
    void SetFamilyType(uint32_t type);
    uint32_t GetFamilyType();
    void SetClearAsbByte4(uint32_t value);
    uint32_t GetClearAsbByte4();

    uint32_t GetIdByte();
    uint32_t GetExtendedId();
    // After SelectModelByID: 1 when the model has a name to check, 0 when its identifier decides.
    uint32_t GetNameNeeded();
    bool IsModelSelected();
    // Bytes of memory that the selection keeps (tests and measurements).
    size_t KeptModelBytes();
    CInstanceList* GetOwner() const { return owner; }

    // Selection. Both reload the database file. 1 when a model was selected, else 0.
    int SelectModelByID(uint8_t idByte, uint32_t extendedId, const QvxChar* name);
    int SelectModelByName(uint32_t* identifier, const QvxChar* name);

    // The stored name, else the selected model's id; copied to buffer when *size (characters,
    // with the zero) is enough, else *size is the size needed and the result 0. name (kMaxPath
    // characters, may be null) always receives it.
    int GetModelName(QvxChar* buffer, uint32_t* size, QvxChar* name);
    // The attribute of the selected model's first child element of that name (kMaxPath characters).
    int GetModelValue(const QvxChar* element, const QvxChar* attribute, QvxChar* value);
    // An attribute of the selected Device element itself (ModelID, ModelName, id).
    int GetDeviceAttribute(const QvxChar* attribute, QvxChar* value);
    // The model name of the print queue on this port (kMaxPath characters); cached once found.
    // The spooler itself is asked without the object's lock, so no query waits for it.
    int GetSpoolerModelName(QvxChar* name);

    static bool IsSimilarModelName(const QvxChar* databaseName, const QvxChar* deviceName);
    // Signed: a subtraction after an earlier one can take the total below zero ("IVXVVV" is -1).
    static int32_t RomanNumeralValue(const QvxChar* text);

    // The status bits of an ASB block as the model wants them shown. 1 with *customized set
    // (unchanged when there is nothing to do), 0 with *customized = value when the model's bit
    // list is malformed.
    int ApplyReverseBits(uint32_t value, uint32_t* customized);
    // Four bytes 20h..7Bh, most significant base-92 digit first.
    static void EncodeProcessID(uint8_t* out, uint32_t identifier);

    bool HasTakenSensor();
    bool IsPaperEndFail();
    bool IsReleaseActive();
    // From the model of the spooler's queue, read with a reader of its own.
    bool IsRetryInitializeIfOnline();
    // Sets 0x2 (busy condition) and 0x4 (status notice) in *flags; 1 when either was set.
    int GetSetMSWFlags(uint32_t* flags);

    // Command builders: 1 with the command in buffer and its length in *size, 0 (nothing
    // written) when the model does not use it or *size is too small.
    int GetOfflineCommand(uint8_t* buffer, uint32_t* size, bool useDatabase);
    // attributeName (room for 12 characters, may be null) receives "n%d" or "n%da%d".
    int GetRealTimeStatusCommand(uint8_t n, uint8_t a, uint8_t* buffer, uint32_t* size, bool useDatabase,
                                 QvxChar* attributeName);
    int GetCustomizeCommand(uint8_t n, uint8_t* buffer, uint32_t* size);
    int GetBaseASBCommand(uint8_t* buffer, uint32_t* size);
    int GetOfflineResponseCommand(uint8_t* buffer, uint32_t* size);
    int GetPrintAndFeedCommand(uint8_t* buffer, uint32_t* size);
    int GetEndActionFeelCommand(uint8_t* buffer, uint32_t* size);
    int GetBatchASBCommand(uint8_t* buffer, uint32_t* size);
    // pairs may be null.
    int GetBitCustomizeCommand(uint8_t* buffer, uint32_t* size, BitCustomizePairList* pairs);
    int GetProcessIDCommand(uint32_t identifier, uint8_t* buffer, uint32_t* size, uint32_t* answerEvent);
    // From the model of the spooler's queue; spoolerModelName (kMaxPath characters) may be null.
    int GetRealTimeInkStatusCommand(uint8_t* buffer, uint32_t* size, QvxChar* spoolerModelName);

  private:
    bool Load(CEncrypt& reader, CXMLParser& tree);
    // Reads the database at this object's path with reader into tree.
    bool LoadDatabase(CEncrypt& reader, CXMLParser& tree);
    // Makes a copy of device (of a loaded tree) the selected model; 0 when device is null or
    // there is no memory for the copy.
    int KeepSelected(const XMLNode* device);
    void StoreIdentifier(const XMLNode* device);
    bool ReadSelected(const QvxChar* element, const QvxChar* attribute, QvxChar* value) const;
    bool SelectedNonZero(const QvxChar* element, const QvxChar* attribute) const;
    bool SpoolerModelValueNonZero(const QvxChar* element, const QvxChar* attribute, QvxChar* modelName);
    int BuildIfEnabled(const QvxChar* attribute, const uint8_t* bytes, uint32_t length, uint8_t* buffer,
                       uint32_t* size);

    uint32_t idByte = 0;
    uint32_t extendedId = 0;
    QvxChar modelName[kMaxPath] = {};
    QvxChar deviceName[kMaxPath] = {};
    QvxChar spoolerModelName[kMaxPath] = {};
    // The selected Device element, kept in parser as a copy of its own (the database is read into a
    // tree of its own for each selection and goes with it).
    const XMLNode* selected = nullptr;
    CXMLParser parser;
    uint32_t nameNeeded = 1;
    CEncrypt encrypt;  // only for its path: each load reads with a reader of its own
    CriticalSection lock;
    uint32_t clientKind = 0;
    uint32_t familyType = 1;
    uint32_t clearAsbByte4 = 0;
    CInstanceList* owner = nullptr;
    const SpoolerFunctions* spooler = nullptr;
};

}  // namespace qvx
