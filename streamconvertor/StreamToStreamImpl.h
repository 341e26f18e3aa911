// The "StreamToStream" component over the conversion manager's stream
// conversions. No lock: one caller thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Memory/Buffer.h"
#include "streamapp/host/StreamPackaging.h"
#include "streamconvertor/StreamConvManager.h"
#include "streamconvertor/audio/AudioToMpeg2.h"
#include "streamconvertor/StreamToFileImpl.h"
#include "streamconvertor/StreamToStream.h"

namespace Orvik {
namespace StreamConvertor {

class CStreamToStream : public IStreamToStream {
public:
    class CFactory : public IStreamToStream::IFactory {
    public:
        CFactory();
        ~CFactory() override;
        const char* getClassID() override;
        IStreamToStream* create(const char* sourceType, const char* targetType) override;
    };

    // The target keywords and their conversion types; -1 when unknown.
    static int conversionTypeOf(const char* targetType);
    // 12 for "ts", 20 for "rtp", else 0.
    static int sourceTypeOf(const char* sourceType);

    CStreamToStream(const char* sourceType, const char* targetType);
    ~CStreamToStream() override;

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool inputData(const unsigned char* data, unsigned int length) override;
    bool getOutput(StreamConvertorDataPtr& data) override;
    bool setParam(const char* name, int64_t value) override;
    bool setParam(const char* name, const unsigned char* data, unsigned int length) override;
    bool inputBuffered(const unsigned char* data, unsigned int length) override;
    bool inputPacket(Memory::CPacket& packet) override;
    bool getParam(const char* name, int64_t* value) override;
    bool getParam(const char* name, unsigned char* data, unsigned int* length) override;

    // The output buffer's capacity, for its growth.
    size_t outputCapacity() const { return m_capacity; }

private:
    static void onOutput(const uint8_t* data, uint32_t length, int64_t offset, int64_t kind, void* user);
    void append(const uint8_t* data, uint32_t length);
    bool hostPath() const { return m_convertType == 15 || m_convertType == 16; }

    // "ts_new", "ps_new": the device host's parser and packager, the
    // converter of the type, the input kept for the parser, the mode, and
    // the Layer II encoder of audio the packager does not take as it is.
    struct HostConversion {
        Component::TComPtr<Stream::IStreamParser> parser;
        std::unique_ptr<IStreamConv> converter;
        Component::TComPtr<Stream::IStreamPackage> package;
        Memory::CBuffer input;
        // 2: open as a stream conversion.
        int mode = 2;
        CAudioToMpeg2 audio;
        bool audioReady = false;
        int64_t audioFormat[4] = {};
    };
    static HostConversion* openHostConversion(int convertType);
    void packHostFrame(const Stream::StreamProperties& properties, const uint8_t* frame, Memory::CPacket& packet);

    std::unique_ptr<HostConversion> m_host;
    ConversionContext* m_context = nullptr;
    int m_sourceType;
    int m_convertType;
    // Byte targets: the output so far (16 KiB first, doubled up to 256000
    // bytes, then 64 KiB more at a time).
    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_capacity = 0;
    size_t m_used = 0;
    // "rtp": the packets not handed out yet, from m_nextPacket on.
    std::vector<std::vector<uint8_t>> m_packets;
    size_t m_nextPacket = 0;
};

} // namespace StreamConvertor
} // namespace Orvik
