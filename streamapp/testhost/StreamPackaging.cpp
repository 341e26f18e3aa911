/*
 * Adapts the stream parser library and two packaging libraries to the host's component interfaces.
 * The factories register themselves on construction and hand out heap objects that delete
 * themselves in destroy(). On the way in, raw bytes go through inputData() and come out of
 * getFrame() as a copied frame plus a property map. On the way out, packFrame() turns such
 * properties back into the library's frame record, runs the muxer or the writer, and appends the
 * result to the caller's packet. Both directions must agree on the property names and on the
 * layout of a frame as header followed by body.
 */
#include "streamapp/testhost/StreamPackaging.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "streamapp/host/StreamPackaging.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamconvertor/converters/ConvToTS.h"
#include "streampackage/StreamPackageAPI.h"
#include "streamparser/StreamParserApi.h"

namespace Orvik {
namespace TestHost {

namespace {

using StreamParser::SP_FRAME_INFO;

// Host frame kinds beside audio (65).
enum { frameVideo = 'V', frameData = 'X' };

// The host's code of a stream parser codec number; 0 when there is none.
int64_t hostEncodeOf(int32_t sp)
{
    // Inverts hostEncodeToSp by trying host codes 1 to 63, so the lowest host code wins if several
    // map to the same number. A parser number of 0 matches nothing, which keeps a host code that
    // maps to 0 from being taken for a real codec.
    for (int host = 1; host < 64; ++host) {
        if (sp != 0 && Stream::hostEncodeToSp(host) == sp) {
            return host;
        }
    }
    return 0;
}

// A missing property reads as 0, the same as one set to 0. Callers that must tell the two apart
// have to look at count() first, as frameOf does for "framedatalen".
int64_t propertyOf(const Stream::StreamProperties& properties, const char* name)
{
    auto found = properties.find(name);
    return found != properties.end() ? found->second : 0;
}

// A copy of one frame's bytes: the parser's own are valid until its next frame.
class CFrameCopy : public Stream::IStreamFrameData {
public:
    explicit CFrameCopy(std::vector<uint8_t>&& bytes) : m_bytes(std::move(bytes)) {}
    const uint8_t* getData() override { return m_bytes.data(); }

private:
    std::vector<uint8_t> m_bytes;
};

// Owns one parser handle; 0 means that creation failed. The factory checks valid() before it gives
// the object out, so the other methods use the handle without testing it.
class CHostStreamParser : public Stream::IStreamParser {
public:
    CHostStreamParser() : m_handle(SP_CreateStreamParser(0x100000)) {}
    ~CHostStreamParser() override
    {
        if (m_handle != 0) {
            SP_Close(m_handle);
        }
    }
    bool valid() const { return m_handle != 0; }
    // The object must have been made with new, as the factory does, and must not be used after
    // this call.
    void destroy() override { delete this; }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("TestStreamParser", 1, 0, 0, "", __DATE__);
    }

    bool inputData(const uint8_t* data, uint32_t length) override
    {
        if (data == nullptr || length == 0) {
            return false;
        }
        // The parser decrypts in place: it gets a copy.
        m_input.assign(data, data + length);
        // The library reports success as 0, which becomes true here. The copy is a member, so its
        // storage is reused from one call to the next.
        return SP_ParseData(m_handle, m_input.data(), static_cast<int32_t>(length)) == 0;
    }

    // Gives one frame per call, so callers repeat it until it returns false. In that case neither
    // the properties nor the frame have been touched. On success the named keys are overwritten
    // and other keys in the map stay as they were.
    bool getFrame(Stream::StreamProperties& properties, Stream::StreamFrameDataPtr& frame) override
    {
        SP_FRAME_INFO info {};
        while (SP_GetOneFrame(m_handle, &info) == 0) {
            // A frame without a body is skipped and the next one is fetched, so one empty frame
            // does not look like the end of the queue.
            if (info.body == nullptr || info.body_length <= 0) {
                continue;
            }
            // The header is what the frame holds before its body, when the body lies in it.
            int64_t headerLength = 0;
            std::vector<uint8_t> bytes;
            // For a frame at address 1000 of 240 bytes with a 200-byte body at 1040, the body ends
            // at 1240, inside the frame, so the header length is 40. If the body lies elsewhere
            // the header length stays 0 and only the body is copied.
            if (info.frame != nullptr && info.body >= info.frame
                && info.body + info.body_length <= info.frame + info.frame_length) {
                headerLength = info.body - info.frame;
            }
            bytes.reserve(static_cast<size_t>(headerLength + info.body_length));
            // Starts at the frame's first byte when there is a header and at the body otherwise.
            // Bytes of the frame after the body are left out, so the copy is exactly "headerlen"
            // plus "framebodylen" long.
            bytes.insert(bytes.end(), info.body - headerLength, info.body + info.body_length);
            properties["headerlen"] = headerLength;
            properties["framebodylen"] = info.body_length;
            // Whatever is neither audio nor video is reported as data.
            properties["frametype"] = info.frame_type == StreamParser::SP_FRAME_AUDIO ? Stream::hostFrameAudio
                : info.frame_type == StreamParser::SP_FRAME_VIDEO                   ? frameVideo
                                                                                    : frameData;
            properties["encodetype"] = hostEncodeOf(info.encode_type);
            properties["framesubtype"] = info.frame_sub_type;
            properties["samplespersec"] = info.sample_rate;
            properties["bitspersample"] = info.bits_per_sample;
            properties["channels"] = info.channels;
            properties["width"] = info.width;
            properties["height"] = info.height;
            properties["framerate"] = info.frame_rate;
            properties["timestamp"] = info.timestamp;
            frame = Stream::StreamFrameDataPtr(new CFrameCopy(std::move(bytes)));
            return true;
        }
        return false;
    }

private:
    SP_HANDLE m_handle;
    std::vector<uint8_t> m_input;
};

// The frame record of the properties, over the body after "headerlen".
SP_FRAME_INFO frameOf(const uint8_t* data, uint32_t length, const Stream::StreamProperties& properties)
{
    // Stays zeroed when the lengths make no sense; packFrame recognises that by the null body.
    SP_FRAME_INFO frame {};
    int64_t header = propertyOf(properties, "headerlen");
    // "framedatalen" wins whenever it is present, even when it is 0, and a 0 is then refused
    // below. "framebodylen", the key getFrame writes, serves only when the other is absent.
    int64_t body = properties.count("framedatalen") != 0 ? propertyOf(properties, "framedatalen")
                                                          : propertyOf(properties, "framebodylen");
    // With 240 bytes of data and a header of 40, a body of 200 is accepted and one of 201 is
    // refused, so the pointers below stay within the data.
    if (header < 0 || body <= 0 || header + body > length) {
        return frame;
    }
    int64_t kind = propertyOf(properties, "frametype");
    frame.frame_type = kind == Stream::hostFrameAudio ? StreamParser::SP_FRAME_AUDIO
        : kind == frameVideo                         ? StreamParser::SP_FRAME_VIDEO
                                                     : StreamParser::SP_FRAME_DATA;
    frame.frame_sub_type = static_cast<int32_t>(propertyOf(properties, "framesubtype"));
    frame.encode_type = Stream::hostEncodeToSp(propertyOf(properties, "encodetype"));
    // The record's pointers are not const, hence the cast. It points into the caller's data and
    // owns nothing, so it must not outlive that data.
    frame.body = const_cast<uint8_t*>(data + header);
    frame.body_length = static_cast<int32_t>(body);
    frame.frame = const_cast<uint8_t*>(data);
    frame.frame_length = static_cast<int32_t>(header + body);
    frame.sample_rate = static_cast<int32_t>(propertyOf(properties, "samplespersec"));
    frame.bits_per_sample = static_cast<int32_t>(propertyOf(properties, "bitspersample"));
    frame.channels = static_cast<int32_t>(propertyOf(properties, "channels"));
    frame.width = static_cast<int32_t>(propertyOf(properties, "width"));
    frame.height = static_cast<int32_t>(propertyOf(properties, "height"));
    frame.frame_rate = static_cast<int32_t>(propertyOf(properties, "framerate"));
    frame.timestamp = static_cast<int32_t>(propertyOf(properties, "timestamp"));
    return frame;
}

// Appends the bytes when they fit the packet's room; else nothing.
void appendTo(Memory::CPacket& packet, const uint8_t* data, size_t length)
{
    // A frame goes in whole or not at all, as a cut one would be useless to the reader. With a
    // capacity of 4096 and 4000 bytes used, 100 more would make 4100 and are dropped. A length of
    // 0 is the normal case of no output and is not logged.
    if (length == 0 || packet.size() + length > packet.capacity()) {
        if (length != 0) {
            RTSP_LOG(nullptr, "StreamPackage", Warn, "%zu bytes do not fit the packet, frame dropped\n", length);
        }
        return;
    }
    packet.putBuffer(data, length);
}

// Works in one mode, chosen at construction: either m_muxer or m_writer is made, and the other
// stays null. Both modes gather their output in m_out, which is rebuilt for each frame.
class CHostStreamPackage : public Stream::IStreamPackage {
public:
    explicit CHostStreamPackage(bool transportStream) : m_transportStream(transportStream)
    {
        if (m_transportStream) {
            m_muxer.reset(new (std::nothrow) StreamConvertor::CConvToTS);
            return;
        }
        StreamPackage::SG_CREATE_PARAM param {};
        param.size = sizeof(param);
        // The writer hands this pointer back to onOutput, so the object must stay at its address
        // as long as the writer exists.
        param.user = this;
        param.output = onOutput;
        m_writer = StreamPackage::SG_CreatePackage(StreamPackage::SG_PACKAGE_STDPS, &param);
        if (m_writer != nullptr) {
            StreamPackage::SG_Start(m_writer, nullptr);
        }
    }
    ~CHostStreamPackage() override
    {
        if (m_writer != nullptr) {
            // Runs before the members are destroyed, so m_out still exists should the writer
            // deliver output while it is being closed.
            StreamPackage::SG_DestroyPackage(m_writer);
        }
    }
    // Tests only the backend of the chosen mode, since the other one is null by design.
    bool valid() const { return m_transportStream ? m_muxer != nullptr : m_writer != nullptr; }
    void destroy() override { delete this; }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("TestStreamPackage", 1, 0, 0, "", __DATE__);
    }

    void packFrame(const uint8_t* data, uint32_t length, const Stream::StreamProperties& properties,
        Memory::CPacket& packet) override
    {
        if (data == nullptr || length == 0) {
            return;
        }
        SP_FRAME_INFO frame = frameOf(data, length, properties);
        if (frame.body == nullptr) {
            return;
        }
        // Without this, output of an earlier frame would be sent again in front of the new one.
        m_out.clear();
        if (m_transportStream) {
            // Frames before the first key frame give nothing.
            m_out.resize(1 << 20);
            // Carries the room in, 1048576 bytes, and the count of bytes produced out. A failed
            // conversion sets it to 0, so the resize below leaves nothing to append.
            uint32_t written = static_cast<uint32_t>(m_out.size());
            if (m_muxer->convert(m_out.data(), &written, &frame) != 0) {
                written = 0;
            }
            m_out.resize(written);
        } else {
            StreamPackage::SG_FRAME_INFO out {};
            out.size = sizeof(out);
            out.body = frame.body;
            out.bodyLength = static_cast<uint32_t>(frame.body_length);
            // The writer numbers its kinds in its own way: video is 1, audio 2 and the rest 3.
            out.frameType = frame.frame_type == StreamParser::SP_FRAME_AUDIO ? 2
                : frame.frame_type == StreamParser::SP_FRAME_VIDEO          ? 1
                                                                            : 3;
            int32_t sub = frame.frame_sub_type;
            // Folds several sub types into the writer's two lowest: 0, 18 and 20 become 0, while 1
            // and 19 become 1. Others pass unchanged, so 2 stays 2.
            out.subType = sub == 0 || sub == 18 || sub == 20 ? 0 : sub == 1 || sub == 19 ? 1 : sub;
            out.encodeType = frame.encode_type;
            out.width = static_cast<uint32_t>(frame.width);
            out.height = static_cast<uint32_t>(frame.height);
            out.frameRate = static_cast<uint32_t>(frame.frame_rate);
            out.sampleRate = static_cast<uint32_t>(frame.sample_rate);
            out.bitsPerSample = static_cast<uint32_t>(frame.bits_per_sample);
            out.channels = static_cast<uint32_t>(frame.channels);
            // Data frames never reach the writer, because the first test cuts the call short. The
            // output arrives through onOutput during SG_InputFrame; on failure any part already
            // gathered is discarded so that no broken frame is appended.
            if (out.frameType == 3 || StreamPackage::SG_InputFrame(m_writer, &out) != StreamPackage::SG_OK) {
                m_out.clear();
            }
        }
        appendTo(packet, m_out.data(), m_out.size());
    }

private:
    // Appends rather than replaces, so a frame delivered in several pieces ends up whole and in
    // order.
    static void onOutput(StreamPackage::SG_OUTPUT_INFO* info, void* user)
    {
        auto* self = static_cast<CHostStreamPackage*>(user);
        if (info != nullptr && info->data != nullptr && info->length > 0) {
            self->m_out.insert(self->m_out.end(), info->data, info->data + info->length);
        }
    }

    bool m_transportStream;
    std::unique_ptr<StreamConvertor::CConvToTS> m_muxer;
    StreamPackage::SG_HANDLE m_writer = nullptr;
    std::vector<uint8_t> m_out;
};

// Registration follows the object's life: the factory can be found from the end of its constructor
// until its destructor runs.
class CParserFactory : public Stream::IStreamParser::IFactory {
public:
    CParserFactory() { registerFor(Stream::IStreamParser::iid()); }
    ~CParserFactory() override { unregisterFor(Stream::IStreamParser::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Stream::IStreamParser* create(const char*) override
    {
        auto* parser = new (std::nothrow) CHostStreamParser;
        // A parser without a handle is deleted here, so the caller gets either a working object or
        // null.
        if (parser != nullptr && !parser->valid()) {
            delete parser;
            return nullptr;
        }
        return parser;
    }
};

class CPackageFactory : public Stream::IStreamPackage::IFactory {
public:
    CPackageFactory() { registerFor(Stream::IStreamPackage::iid()); }
    ~CPackageFactory() override { unregisterFor(Stream::IStreamPackage::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Stream::IStreamPackage* create(const char* format) override
    {
        // The format must be exactly "ts" or "ps", in lower case; null is ruled out before strcmp
        // reads it.
        if (format == nullptr || (strcmp(format, "ts") != 0 && strcmp(format, "ps") != 0)) {
            return nullptr;
        }
        auto* package = new (std::nothrow) CHostStreamPackage(strcmp(format, "ts") == 0);
        if (package != nullptr && !package->valid()) {
            delete package;
            return nullptr;
        }
        return package;
    }
};

} // namespace

struct CStreamPackagingComponents::Factories {
    CParserFactory parser;
    CPackageFactory package;
};

// Making the factories is what registers them, so no further call is needed.
CStreamPackagingComponents::CStreamPackagingComponents() : m_factories(new Factories) {}

// Defined here, where Factories is complete, because unique_ptr needs the full type to delete it.
CStreamPackagingComponents::~CStreamPackagingComponents() = default;

} // namespace TestHost
} // namespace Orvik
