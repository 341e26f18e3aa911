// The "FileToFile" component: converts a recorded file into another
// container file on a worker thread of its own, with a progress figure to
// poll. The same target keywords and parameters as "StreamToFile"; the
// factory is registered under "FileToFile" with the class id "Local".
#pragma once

#include <cstdint>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"
#include "streamconvertor/StreamToFile.h"

namespace Orvik {
namespace StreamConvertor {

// Receives the codes of errors met while converting, on the worker thread.
typedef Infra::TFunction1<void, int> ConvertorErrorProc;

// Every own slot an implementation leaves out, and every reserved slot, sets
// the last error to 0x10030010 and answers false.
class IFileToFile : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Source and target type keywords; null when refused.
        virtual IFileToFile* create(const char* sourceType, const char* targetType) = 0;
    };
    static const char* iid() { return "FileToFile"; }

    // Output to the function instead of a file; false for an empty one or
    // an unreadable source.
    virtual bool openCallback(const char* source, const ConvertorOutputProc& proc);
    // False for an unreadable source or a target that cannot be created.
    virtual bool open(const char* source, const char* target);
    // Starts the worker; errors reach the function (when not empty) one at
    // a time after the next piece of input.
    virtual bool start(const ConvertorErrorProc& proc);
    // 0-99 while converting, 100 once the source is exhausted or stopped.
    virtual bool getProgress(int* progress);
    // Stops the worker and finishes the target with what was converted.
    virtual bool stop();
    virtual bool setParam(const char* name, int64_t value);
    virtual bool getConvertorData(StreamConvertorDataPtr& data, ConvertorProperties& properties);
    virtual bool setParam(const char* name, const unsigned char* data, unsigned int length);
    // "filecount" once the conversion has ended.
    virtual bool getParam(const char* name, int64_t* value);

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

} // namespace StreamConvertor
} // namespace Orvik
