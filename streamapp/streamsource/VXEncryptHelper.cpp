/*
 * Keeps back-channel keys in one map from source id to key bytes, length and owner, with a single
 * lock around it. Live sources write through setTek and take their entry out with removeTek, while
 * decoders copy keys out through getTek, so no pointer into the map leaves the class.
 */
#include "streamapp/streamsource/VXEncryptHelper.h"

#include <cstring>

#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspUrlParser.h"

#define HELPER_LOG(severity, format, ...) RTSP_LOG(this, "VXEncryptHelper", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

VXEncryptHelper& VXEncryptHelper::instance()
{
    static VXEncryptHelper helper;
    return helper;
}

int VXEncryptHelper::setTek(int length, const char* sourceId, const uint8_t* key, const void* owner)
{
    Infra::CGuard guard(m_lock);
    if (length > keyCapacity || length < 0) {
        HELPER_LOG(Error, "lower tek buffer size, need:%d actual:%d\n", length, static_cast<int>(keyCapacity));
        return -1;
    }
    if (sourceId == nullptr || (key == nullptr && length > 0)) {
        HELPER_LOG(Error, "invalid param!\n");
        return -1;
    }
    // Zeroed first, so the bytes beyond length have a defined value. A length of 0 is accepted
    // even with a null key.
    Entry entry = {};
    if (length > 0) {
        memcpy(entry.key, key, static_cast<size_t>(length));
    }
    entry.length = length;
    entry.owner = owner;
    m_entries[sourceId] = entry;
    return 0;
}

int VXEncryptHelper::getTek(const char* sourceId, uint8_t* buffer, int& length)
{
    Infra::CGuard guard(m_lock);
    if (sourceId == nullptr || buffer == nullptr) {
        HELPER_LOG(Error, "invalid param!\n");
        return -1;
    }
    auto found = m_entries.find(sourceId);
    if (found == m_entries.end()) {
        HELPER_LOG(Error, "can find srcid:%s for encrypt helper!\n", CRtspUrlParser::redacted(sourceId).c_str());
        return -1;
    }
    // The comparison is strict: a stored key of 16 bytes needs a length of at least 17. On success
    // length changes from the buffer's size to the key's; on failure it is left alone.
    if (found->second.length < length) {
        memcpy(buffer, found->second.key, static_cast<size_t>(found->second.length));
        length = found->second.length;
        return 0;
    }
    HELPER_LOG(Error, "lower tek buffer size, need:%d actual:%d\n", found->second.length, length);
    return -1;
}

bool VXEncryptHelper::removeTek(const char* sourceId, const void* owner)
{
    Infra::CGuard guard(m_lock);
    if (sourceId == nullptr) {
        return false;
    }
    auto found = m_entries.find(sourceId);
    // If source B has replaced A's entry for the same id, A's removal finds another owner and
    // leaves B's key in place.
    if (found == m_entries.end() || found->second.owner != owner) {
        return false;
    }
    m_entries.erase(found);
    return true;
}

size_t VXEncryptHelper::size()
{
    Infra::CGuard guard(m_lock);
    return m_entries.size();
}

} // namespace StreamApp
} // namespace Orvik
