/*
 * Repackages live stream bytes in memory along one of two paths, fixed in the constructor by the
 * target keyword. Types 15 and 16 take the host path: inputBuffered keeps the bytes, and
 * inputPacket runs them through a parser and packs the frames into the caller's packet. Other
 * known types open a conversion at the manager, whose output onOutput collects in one growing
 * buffer, or as separate packets for type 2, until getOutput takes it. The input and output calls
 * of the path not chosen answer false.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/StreamLogPrinter.h"
#include "streamconvertor/StreamToStreamImpl.h"

namespace Orvik {
namespace StreamConvertor {

namespace {

#define STS_LOG(level, ...)                                                                                            \
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "StreamConvertor", level, __VA_ARGS__)

bool notSupported()
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

struct TargetKeyword {
    const char* lower;
    const char* upper;
    int type;
};

// The numbers go to the manager as conversion types, and some steer this class as well: 2 stores
// the output as packets, 15 and 16 select the host path. Since 0 is a valid type ("ts"), an
// unknown keyword has to give a negative number.
const TargetKeyword targetKeywords[] = {
    { "ts", "TS", 0 },
    { "ps", "PS", 1 },
    { "rtp", "RTP", 2 },
    { "gdps", "GDPS", 4 },
    { "gaysps", "GAYSPS", 5 },
    { "asf", "ASF", 8 },
    { "flv", "FLV", 9 },
    { "vav", "VAV", 12 },
    { "avi", "AVI", 14 },
    { "vxps", "VXPS", 22 },
    { "ts_new", "TS_NEW", 15 },
    { "ps_new", "PS_NEW", 16 },
};

// A missing property reads as 0, the same as one stored as 0. packHostFrame relies on this: no
// "headerlen" means no header to step over, and no "framebodylen" makes it drop the frame.
int64_t propertyOf(const Stream::StreamProperties& properties, const char* name)
{
    auto found = properties.find(name);
    return found != properties.end() ? found->second : 0;
}

// Matches the two spellings exactly, so "ts" and "TS" are found but "Ts" is not. Null matches
// nothing, which makes a null target unknown and a null source type 0.
bool keywordIs(const char* text, const char* lower, const char* upper)
{
    return text != nullptr && (strcmp(text, lower) == 0 || strcmp(text, upper) == 0);
}

} // namespace

bool IStreamToStream::inputData(const unsigned char*, unsigned int) { return notSupported(); }
bool IStreamToStream::getOutput(StreamConvertorDataPtr&) { return notSupported(); }
bool IStreamToStream::setParam(const char*, int64_t) { return notSupported(); }
bool IStreamToStream::setParam(const char*, const unsigned char*, unsigned int) { return notSupported(); }
bool IStreamToStream::inputBuffered(const unsigned char*, unsigned int) { return notSupported(); }
bool IStreamToStream::inputPacket(Memory::CPacket&) { return notSupported(); }
bool IStreamToStream::getParam(const char*, int64_t*) { return notSupported(); }
bool IStreamToStream::getParam(const char*, unsigned char*, unsigned int*) { return notSupported(); }
bool IStreamToStream::reserved13() { return notSupported(); }
bool IStreamToStream::reserved14() { return notSupported(); }
bool IStreamToStream::reserved15() { return notSupported(); }
bool IStreamToStream::reserved16() { return notSupported(); }
bool IStreamToStream::reserved17() { return notSupported(); }
bool IStreamToStream::reserved18() { return notSupported(); }
bool IStreamToStream::reserved19() { return notSupported(); }
bool IStreamToStream::reserved20() { return notSupported(); }
bool IStreamToStream::reserved21() { return notSupported(); }
bool IStreamToStream::reserved22() { return notSupported(); }
bool IStreamToStream::reserved23() { return notSupported(); }
bool IStreamToStream::reserved24() { return notSupported(); }
bool IStreamToStream::reserved25() { return notSupported(); }
bool IStreamToStream::reserved26() { return notSupported(); }
bool IStreamToStream::reserved27() { return notSupported(); }
bool IStreamToStream::reserved28() { return notSupported(); }
bool IStreamToStream::reserved29() { return notSupported(); }
bool IStreamToStream::reserved30() { return notSupported(); }
bool IStreamToStream::reserved31() { return notSupported(); }
bool IStreamToStream::reserved32() { return notSupported(); }
bool IStreamToStream::reserved33() { return notSupported(); }
bool IStreamToStream::reserved34() { return notSupported(); }
bool IStreamToStream::reserved35() { return notSupported(); }

CStreamToStream::CFactory::CFactory() { registerFor(IStreamToStream::iid()); }

CStreamToStream::CFactory::~CFactory() { unregisterFor(IStreamToStream::iid()); }

const char* CStreamToStream::CFactory::getClassID() { return "Local"; }

IStreamToStream* CStreamToStream::CFactory::create(const char* sourceType, const char* targetType)
{
    return new (std::nothrow) CStreamToStream(sourceType, targetType);
}

int CStreamToStream::conversionTypeOf(const char* targetType)
{
    for (const TargetKeyword& keyword : targetKeywords) {
        if (keywordIs(targetType, keyword.lower, keyword.upper)) {
            return keyword.type;
        }
    }
    return -1;
}

int CStreamToStream::sourceTypeOf(const char* sourceType)
{
    return keywordIs(sourceType, "ts", "TS") ? 12 : keywordIs(sourceType, "rtp", "RTP") ? 20 : 0;
}

CStreamToStream::CStreamToStream(const char* sourceType, const char* targetType)
    : m_sourceType(sourceTypeOf(sourceType))
    , m_convertType(conversionTypeOf(targetType))
{
    // hostPath reads m_convertType, which the initialiser list has already set. No manager
    // conversion is opened on this path, so m_context stays null.
    if (hostPath()) {
        m_host.reset(openHostConversion(m_convertType));
        if (m_host == nullptr) {
            Infra::setLastError(streamConvertErrorParam);
        }
        return;
    }
    if (m_convertType < 0) {
        return;
    }
    CStreamConvManager::instance()->init();
    if (CStreamConvManager::instance()->openStream(m_sourceType, m_convertType, onOutput, this, &m_context) != 0) {
        // Drops whatever the failed call may have left in the pointer, because inputData,
        // getOutput and the destructor take a non-null m_context for an open conversion.
        m_context = nullptr;
    }
}

CStreamToStream::~CStreamToStream()
{
    if (m_context != nullptr) {
        // Stream targets have nothing to finish.
        CStreamConvManager::instance()->release(m_context);
        CStreamConvManager::instance()->uninit();
    }
}

void CStreamToStream::destroy() { delete this; }

Infra::CModuleVersion CStreamToStream::getVersion() const
{
    return Infra::CModuleVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Apr 19 2016");
}

// Adds a piece behind the m_used bytes already collected. getOutput sets m_used back to 0 but
// keeps the buffer, so its memory is reused and the capacity does not shrink.
void CStreamToStream::append(const uint8_t* data, uint32_t length)
{
    if (m_used + length > m_capacity) {
        size_t capacity = m_capacity == 0 ? 16384 : m_capacity;
        // Grows until the new piece fits. For 300000 bytes into an empty buffer, 16384 doubles up
        // to 262144; that is above 256000, so one step of 65536 follows and gives 327680.
        while (capacity < m_used + length) {
            capacity = capacity <= 256000 ? capacity * 2 : capacity + 65536;
        }
        std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
        if (grown == nullptr) {
            STS_LOG(CStreamLogPrinter::levelError, "no memory for %zu output bytes\n", capacity);
            return;
        }
        if (m_used > 0) {
            memcpy(grown.get(), m_buffer.get(), m_used);
        }
        m_buffer = std::move(grown);
        m_capacity = capacity;
    }
    memcpy(m_buffer.get() + m_used, data, length);
    m_used += length;
}

// The manager gets this function and the object as its user pointer at openStream. The bytes are
// copied at once, and offset and kind are ignored because output is strung together in the order
// it arrives. Empty pieces are skipped, so a stored packet has at least one byte.
void CStreamToStream::onOutput(const uint8_t* data, uint32_t length, int64_t, int64_t, void* user)
{
    CStreamToStream* self = static_cast<CStreamToStream*>(user);
    if (data == nullptr || length == 0) {
        return;
    }
    if (self->m_convertType == 2) {
        self->m_packets.emplace_back(data, data + length);
    } else {
        self->append(data, length);
    }
}

bool CStreamToStream::inputData(const unsigned char* data, unsigned int length)
{
    // These refusals leave the last error untouched; a refusal by the manager below sets it.
    if (data == nullptr || length == 0 || m_context == nullptr || hostPath()) {
        return false;
    }
    const int result = CStreamConvManager::instance()->inputData(m_context, data, length);
    if (result != streamConvertOk) {
        Infra::setLastError(result);
        return false;
    }
    return true;
}

bool CStreamToStream::getOutput(StreamConvertorDataPtr& data)
{
    if (m_context == nullptr || hostPath()) {
        return false;
    }
    if (m_convertType == 2) {
        // Packets are freed together, and not until a call finds none left. With two packets
        // stored, the third call clears the list and answers false; a caller that stops after the
        // second keeps both in memory.
        if (m_nextPacket >= m_packets.size()) {
            // The copies handed out stay until the list has been drained.
            m_packets.clear();
            m_nextPacket = 0;
            return false;
        }
        // The view points at the packet's own bytes. Packets stored later may make the outer list
        // move its vectors, but a moved vector keeps its memory, so the view stays valid until the
        // list is cleared or the object goes.
        const std::vector<uint8_t>& packet = m_packets[m_nextPacket++];
        data = StreamConvertorDataPtr(new CStreamConvertorDataImpl(packet.data(), static_cast<int>(packet.size())));
        return true;
    }
    if (m_used == 0) {
        return false;
    }
    data = StreamConvertorDataPtr(new CStreamConvertorDataImpl(m_buffer.get(), static_cast<int>(m_used)));
    // Empties the buffer without freeing it, so the view just handed out stays readable until the
    // next append overwrites or replaces the memory.
    m_used = 0;
    return true;
}

// The value is cut to 32 bits, so -1 arrives as 4294967295. True says just that a name was given,
// not that the manager knows it.
bool CStreamToStream::setParam(const char* name, int64_t value)
{
    if (name == nullptr) {
        return false;
    }
    CStreamConvManager::instance()->setRtpParam(m_context, name, static_cast<uint32_t>(value));
    return true;
}

bool CStreamToStream::setParam(const char* name, const unsigned char* data, unsigned int length)
{
    if (name == nullptr || data == nullptr) {
        return false;
    }
    if (strcmp(name, "encryptkey_aes") == 0) {
        CStreamConvManager::instance()->setDecryptKey(m_context, 1, data, length);
    } else {
        CStreamConvManager::instance()->setRtpBlock(m_context, name, data, length);
    }
    return true;
}

bool CStreamToStream::getParam(const char* name, int64_t* value)
{
    if (name == nullptr) {
        return false;
    }
    CStreamConvManager::instance()->getRtpParam(m_context, name, value);
    return true;
}

bool CStreamToStream::getParam(const char* name, unsigned char* data, unsigned int* length)
{
    if (name == nullptr || data == nullptr || length == nullptr || *length == 0) {
        return false;
    }
    CStreamConvManager::instance()->getRtpBlock(m_context, name, data, length);
    return true;
}

// Builds all parts or none: an early return frees what was made so far through the unique_ptr, and
// the last line hands the finished object to the constructor, which keeps it in m_host.
CStreamToStream::HostConversion* CStreamToStream::openHostConversion(int convertType)
{
    std::unique_ptr<HostConversion> host(new (std::nothrow) HostConversion);
    if (host == nullptr) {
        return nullptr;
    }
    host->parser = Component::createComponentObject<Stream::IStreamParser>(
        Component::localClassId, Component::emptyServerInfo, "UNKNOWN");
    host->package = Component::createComponentObject<Stream::IStreamPackage>(
        Component::localClassId, Component::emptyServerInfo, convertType == 15 ? "ts" : "ps");
    if (host->parser.get() == nullptr || host->package.get() == nullptr) {
        STS_LOG(CStreamLogPrinter::levelError, "target %d: the host's %s component is not there\n", convertType,
            host->parser.get() == nullptr ? "StreamParser" : "StreamPackage");
        return nullptr;
    }
    host->converter = CStreamConvManager::instance()->createConverter(convertType);
    if (host->converter == nullptr) {
        STS_LOG(CStreamLogPrinter::levelError, "target %d: no converter\n", convertType);
        return nullptr;
    }
    if (host->audio.init() != 1) {
        STS_LOG(CStreamLogPrinter::levelError, "target %d: no audio encoder\n", convertType);
        return nullptr;
    }
    return host.release();
}

bool CStreamToStream::inputBuffered(const unsigned char* data, unsigned int length)
{
    if (m_host == nullptr || data == nullptr || length == 0) {
        Infra::setLastError(streamConvertErrorParam);
        return false;
    }
    if (m_host->input.putBuffer(data, length) != length) {
        Infra::setLastError(streamConvertErrorMemory);
        return false;
    }
    return true;
}

bool CStreamToStream::inputPacket(Memory::CPacket& packet)
{
    if (m_host == nullptr) {
        Infra::setLastError(streamConvertErrorParam);
        return false;
    }
    if (m_host->mode == 0) {
        Infra::setLastError(streamConvertErrorNotOpen);
        return false;
    }
    // The parser gets the kept bytes in one run, and the buffer is emptied so that the next call
    // does not feed them twice. With nothing kept, the loop below still asks for frames the parser
    // may hold.
    if (m_host->input.size() > 0) {
        m_host->parser->inputData(m_host->input.getBuffer(), static_cast<uint32_t>(m_host->input.size()));
        m_host->input.clear();
    }
    Stream::StreamProperties properties;
    Stream::StreamFrameDataPtr frame;
    while (m_host->parser->getFrame(properties, frame)) {
        if (frame.get() != nullptr && frame->getData() != nullptr) {
            packHostFrame(properties, frame->getData(), packet);
        }
        // Starts the next frame without leftovers: a "headerlen" of this frame that the next one
        // lacks could otherwise shift the start of its body.
        properties.clear();
        frame = Stream::StreamFrameDataPtr();
    }
    return true;
}

// Audio the packager does not take as it is goes to it as Layer II at 16000
// Hz; a frame whose audio cannot be encoded is dropped, and the frames before
// it stay in the packet.
void CStreamToStream::packHostFrame(const Stream::StreamProperties& properties, const uint8_t* frame,
    Memory::CPacket& packet)
{
    const int64_t headerLength = propertyOf(properties, "headerlen");
    const int64_t bodyLength = propertyOf(properties, "framebodylen");
    // The limit keeps the sum within a signed 32-bit length, as the casts below need: a header of
    // 16 with a body of 0x7FFFFFF0 gives 0x80000000 and is refused. A negative header length would
    // put the body in front of the frame.
    if (headerLength < 0 || bodyLength <= 0 || headerLength + bodyLength > 0x7FFFFFFF) {
        return;
    }
    const int64_t encodeType = propertyOf(properties, "encodetype");
    if (propertyOf(properties, "frametype") != Stream::hostFrameAudio || encodeType == Stream::hostEncodeMpegAudio
        || encodeType == Stream::hostEncodeAac) {
        m_host->package->packFrame(frame, static_cast<uint32_t>(headerLength + bodyLength), properties, packet);
        return;
    }
    const int64_t format[4] = { encodeType, propertyOf(properties, "samplespersec"),
        propertyOf(properties, "bitspersample"), propertyOf(properties, "channels") };
    // audioReady is tested apart from the format, because the format is stored even when the
    // encoder refused it; comparing formats alone would take the refused one for set up.
    if (!m_host->audioReady || !std::equal(format, format + 4, m_host->audioFormat)) {
        // Set up at the first audio and at a change of its format; tried
        // again at the next frame when the encoder refuses it.
        m_host->audioReady = m_host->audio.setParam(Stream::hostEncodeToSp(encodeType), static_cast<int32_t>(format[1]),
                                 static_cast<int32_t>(format[2]), static_cast<int32_t>(format[3]), 16000)
            == 1;
        std::copy(format, format + 4, m_host->audioFormat);
        if (!m_host->audioReady) {
            STS_LOG(CStreamLogPrinter::levelWarn, "audio of code %lld cannot be encoded\n",
                static_cast<long long>(encodeType));
            return;
        }
    }
    uint8_t* encoded = nullptr;
    int32_t encodedLength = 0;
    // Encoded here, not by the converter's convert: its muxer drops every frame before a key frame, and only sound reaches it.
    if (m_host->audio.encode(frame + headerLength, static_cast<int32_t>(bodyLength), &encoded, &encodedLength) != 1
        || encoded == nullptr || encodedLength <= 0) {
        return;
    }
    // The copy keeps the frame's other properties and replaces those that no longer fit. The
    // encoded bytes are packed without a header, so its length is 0 and the body length equals the
    // whole; the rate is the 16000 asked for in setParam.
    Stream::StreamProperties layer2 = properties;
    layer2["encodetype"] = Stream::hostEncodeMpegAudio;
    layer2["headerlen"] = 0;
    layer2["framebodylen"] = encodedLength;
    layer2["framedatalen"] = encodedLength;
    layer2["samplespersec"] = 16000;
    m_host->package->packFrame(encoded, static_cast<uint32_t>(encodedLength), layer2, packet);
}

} // namespace StreamConvertor
} // namespace Orvik
