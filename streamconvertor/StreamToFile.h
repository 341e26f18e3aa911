// The "StreamToFile" component: turns a received byte stream into a
// container file. This is what its users (the MP4 recorder) call; the
// component registers its factory under "StreamToFile" with the class id
// "Local".
#pragma once

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"

namespace Orvik {
namespace StreamConvertor {

// Left as the calling thread's last error when a block could not be written
// into the target file.
constexpr int streamConvertErrorWrite = 7;
// Left as the last error when a frame's key check does not match the key set.
constexpr int streamConvertErrorKeyMismatch = 14;

class IStreamToFile : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Source and target type keywords (the recorder passes "UNKNOWN", "MP4"); null when refused.
        virtual IStreamToFile* create(const char* sourceType, const char* targetType) = 0;
    };
    static const char* iid() { return "StreamToFile"; }

    // Creates the file and the conversion; false when the file cannot be opened.
    virtual bool open(const char* path) = 0;
    // Writes the complete frames of the bytes into the file; a refusal
    // leaves its code as the calling thread's last error.
    virtual bool inputData(const unsigned char* data, unsigned int length) = 0;
    // Finishes the file; true also when nothing was open.
    virtual bool close() = 0;
    // "encryptkey_aes": the stream's decryption key; other names are ignored.
    virtual bool setParam(const char* name, const unsigned char* data, unsigned int length) = 0;
};

// Registers the module's converter components, once per process; further
// calls do nothing.
void initStreamConvertor();

} // namespace StreamConvertor
} // namespace Orvik
