// The "StreamToFile" component: turns a received byte stream into a
// container file. This is what its users (the MP4 recorder) call; the
// component registers its factory under "StreamToFile" with the class id
// "Local".
#pragma once

#include <cstdint>
#include <map>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/FlexString.h"
#include "base/Infra3/Function.h"
#include "base/Memory/SharedPtr.h"
#include "streamconvertor/StreamConvError.h"

namespace Orvik {
namespace StreamConvertor {

// Bytes a converter hands out; it does not own them.
class IStreamConvertorData {
public:
    virtual ~IStreamConvertorData() = default;
    virtual const unsigned char* getData() = 0;
    virtual int getLength() = 0;
};

typedef Memory::TSharedPtr<IStreamConvertorData> StreamConvertorDataPtr;
typedef std::map<Infra::flex_string, int64_t> ConvertorProperties;
// Receives each piece of an openCallback conversion with "fileoffset" and
// "offsettype" (0: at that offset from the start, 1: after what came before).
typedef Infra::TFunction2<void, ConvertorProperties&, IStreamConvertorData*> ConvertorOutputProc;

// Every own slot an implementation leaves out, and every reserved slot, sets
// the last error to 0x10030010 and answers false.
class IStreamToFile : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Source and target type keywords (the recorder passes "UNKNOWN", "MP4"); null when refused.
        virtual IStreamToFile* create(const char* sourceType, const char* targetType) = 0;
    };
    static const char* iid() { return "StreamToFile"; }

    // Output to the function instead of a file; false for an empty one.
    virtual bool openCallback(const ConvertorOutputProc& proc);
    // Creates the file and the conversion (finishing one still open); false
    // when the file cannot be opened.
    virtual bool open(const char* path);
    // Writes the complete frames of the bytes into the file; a refusal
    // leaves its code as the calling thread's last error (2: a key frame of
    // a codec the target does not take, as H.265 for MP4).
    virtual bool inputData(const unsigned char* data, unsigned int length);
    // Finishes the file; true also when nothing was open.
    virtual bool close();
    // "convertmode" (1: a new file at each format change), "preheaderlen"
    // (bytes reserved for the index at the next open); other names are ignored.
    virtual bool setParam(const char* name, int64_t value);
    // The writer's current index and where it belongs ("seekpos", "seektype").
    virtual bool getConvertorData(StreamConvertorDataPtr& data, ConvertorProperties& properties);
    // "encryptkey_aes": the stream's decryption key; other names are ignored.
    virtual bool setParam(const char* name, const unsigned char* data, unsigned int length);
    // "filecount" after close; a name never set reads 0.
    virtual bool getParam(const char* name, int64_t* value);

    virtual bool reserved13();
    virtual bool reserved14();
    virtual bool reserved15();
    virtual bool reserved16();
    virtual bool reserved17();
    virtual bool reserved18();
    virtual bool reserved19();
    virtual bool reserved20();
    virtual bool reserved21();
    virtual bool reserved22();
    virtual bool reserved23();
    virtual bool reserved24();
    virtual bool reserved25();
    virtual bool reserved26();
    virtual bool reserved27();
    virtual bool reserved28();
    virtual bool reserved29();
    virtual bool reserved30();
    virtual bool reserved31();
    virtual bool reserved32();
    virtual bool reserved33();
    virtual bool reserved34();
    virtual bool reserved35();
};

// Registers the module's "StreamToFile" component (once, for the rest of the
// process) and its error texts. Any number of calls.
void initStreamConvertor();

// The 4-byte constant the producing devices mix into a stream's key check.
// An empty text unsets it; any length other than 0 or 4 is refused (false).
// While unset, frames are not checked against the key. Any thread.
bool setStreamKeyCheck(const char* constant, unsigned int length);

} // namespace StreamConvertor
} // namespace Orvik
