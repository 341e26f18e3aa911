/*
 * Holds the random bytes of a message, either drawn fresh from OpenSSL or copied out of a received
 * payload. On the wire they follow the next payload type and a one-byte length. writeData does not
 * look at the buffer size, so the buffer must hold length() bytes.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayloadRAND.h"

#include <cstring>
#include <openssl/rand.h>

#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CMikeyPayloadRAND::CMikeyPayloadRAND()
    : CMikeyPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE)
    , m_rand(16)
{
    if (RAND_bytes(m_rand.data(), static_cast<int>(m_rand.size())) != 1) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadRAND: no random bytes\n");
    }
}

CMikeyPayloadRAND::CMikeyPayloadRAND(const uint8_t* start, int remaining)
    : CMikeyPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE, start)
{
    if (start == nullptr) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadRAND: input param is NULL \n");
        return;
    }
    if (!fits(2, remaining, "RAND header")) {
        return;
    }
    setNextPayloadType(start[0]);
    // The length is a single byte, so size runs from 2 to 257; 16 random bytes give 18.
    int size = 2 + start[1];
    if (!fits(size, remaining, "RAND")) {
        return;
    }
    m_rand.assign(start + 2, start + size);
    setEnd(size);
}

int CMikeyPayloadRAND::length() const { return 2 + static_cast<int>(m_rand.size()); }

void CMikeyPayloadRAND::writeData(uint8_t* buffer, int) const
{
    buffer[0] = static_cast<uint8_t>(nextPayloadType());
    // One byte is enough because the constructors store either 16 bytes or at most 255.
    buffer[1] = static_cast<uint8_t>(m_rand.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!m_rand.empty()) {
        memcpy(buffer + 2, m_rand.data(), m_rand.size());
    }
}

void CMikeyPayloadRAND::DebugDump() const
{
    STREAMSVR_LOG(this, Info, "MikeyPayloadRAND: nextPayloadType=<%d> randLengthValue=<%d> randDataPtr=<%s>\n",
        nextPayloadType(), static_cast<int>(m_rand.size()), Mikey::hexOf(m_rand.data(), m_rand.size()).c_str());
}

} // namespace StreamSvr
} // namespace Orvik
