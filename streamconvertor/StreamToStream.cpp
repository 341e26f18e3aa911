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
    if (hostPath()) {
        // The device host's parser and packager components drive this path;
        // without them there is no conversion.
        Component::IClient* client = nullptr;
        Component::IFactoryUnknown* parser = Component::getComponentFactory(
            "StreamParser", Component::localClassId, Component::emptyServerInfo, client);
        Component::IFactoryUnknown* packager = Component::getComponentFactory(
            "StreamPackage", Component::localClassId, Component::emptyServerInfo, client);
        STS_LOG(CStreamLogPrinter::levelError, "target %d: the host's %s component is not there\n", m_convertType,
            parser == nullptr         ? "StreamParser"
                : packager == nullptr ? "StreamPackage"
                                      : "StreamParser/StreamPackage");
        return;
    }
    if (m_convertType < 0) {
        return;
    }
    CStreamConvManager::instance()->init();
    if (CStreamConvManager::instance()->openStream(m_sourceType, m_convertType, onOutput, this, &m_context) != 0) {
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

void CStreamToStream::append(const uint8_t* data, uint32_t length)
{
    if (m_used + length > m_capacity) {
        size_t capacity = m_capacity == 0 ? 16384 : m_capacity;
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
        if (m_nextPacket >= m_packets.size()) {
            // The copies handed out stay until the list has been drained.
            m_packets.clear();
            m_nextPacket = 0;
            return false;
        }
        const std::vector<uint8_t>& packet = m_packets[m_nextPacket++];
        data = StreamConvertorDataPtr(new CStreamConvertorDataImpl(packet.data(), static_cast<int>(packet.size())));
        return true;
    }
    if (m_used == 0) {
        return false;
    }
    data = StreamConvertorDataPtr(new CStreamConvertorDataImpl(m_buffer.get(), static_cast<int>(m_used)));
    m_used = 0;
    return true;
}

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

bool CStreamToStream::inputBuffered(const unsigned char*, unsigned int)
{
    // Only the host's components take buffered input; they are not there.
    Infra::setLastError(streamConvertErrorParam);
    return false;
}

bool CStreamToStream::inputPacket(Memory::CPacket&)
{
    Infra::setLastError(streamConvertErrorParam);
    return false;
}

} // namespace StreamConvertor
} // namespace Orvik
