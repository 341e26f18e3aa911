// The "StreamToFile" component: maps the target keyword to a conversion type
// and forwards to the conversion manager. One thread at a time (the recorder
// serialises its calls under its own lock); no lock of its own.
#pragma once

#include <string>

#include "streamconvertor/StreamConvManager.h"
#include "streamconvertor/StreamToFile.h"

namespace Orvik {
namespace StreamConvertor {

// Data pointer and length of a piece; does not own the bytes.
class CStreamConvertorDataImpl : public IStreamConvertorData {
public:
    CStreamConvertorDataImpl(const unsigned char* data, int length)
        : m_data(data)
        , m_length(length)
    {
    }
    const unsigned char* getData() override { return m_data; }
    int getLength() override { return m_length; }

private:
    const unsigned char* m_data = nullptr;
    int m_length = 0;
};

class CStreamToFile : public IStreamToFile {
public:
    class CFactory : public IStreamToFile::IFactory {
    public:
        CFactory();
        ~CFactory() override;
        const char* getClassID() override;
        IStreamToFile* create(const char* sourceType, const char* targetType) override;
    };

    // The target keywords and their conversion types; -1 when unknown.
    static int conversionTypeOf(const char* targetType);

    explicit CStreamToFile(const char* targetType);
    // An open conversion is released without finishing its container.
    ~CStreamToFile() override;

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool openCallback(const ConvertorOutputProc& proc) override;
    bool open(const char* path) override;
    bool inputData(const unsigned char* data, unsigned int length) override;
    bool close() override;
    bool setParam(const char* name, int64_t value) override;
    bool getConvertorData(StreamConvertorDataPtr& data, ConvertorProperties& properties) override;
    bool setParam(const char* name, const unsigned char* data, unsigned int length) override;
    bool getParam(const char* name, int64_t* value) override;

private:
    static void onOutput(const uint8_t* data, uint32_t length, int64_t offset, int64_t kind, void* user);
    static void onError(int code, void* user);
    // Takes an opened conversion over; false when opening failed.
    bool opened(int result, ConversionContext* context);

    ConversionContext* m_context = nullptr;
    int m_convertType;
    ConvertorOutputProc m_proc;
    ConvertorProperties m_properties;
    int m_preHeaderLength = 0;
    // What the converter reported while the current input was converted: a
    // write failure, else a key frame of a codec the target does not take;
    // 0 when nothing.
    int m_reported = 0;
};

} // namespace StreamConvertor
} // namespace Orvik
