// One MIKEY payload (RFC 3830 section 6): built in memory and written with
// writeData, or parsed from received bytes.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

enum {
    MIKEYPAYLOAD_HDR_PAYLOAD_TYPE = -1,
    MIKEYPAYLOAD_LAST_PAYLOAD = 0,
    MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE = 1,
    MIKEYPAYLOAD_T_PAYLOAD_TYPE = 5,
    MIKEYPAYLOAD_V_PAYLOAD_TYPE = 9,
    MIKEYPAYLOAD_SP_PAYLOAD_TYPE = 10,
    MIKEYPAYLOAD_RAND_PAYLOAD_TYPE = 11,
    MIKEYPAYLOAD_ERR_PAYLOAD_TYPE = 12,
    MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE = 20,
};

enum { MIKEY_MAC_NULL = 0, MIKEY_MAC_HMAC_SHA1_160 = 1, MIKEY_MAC_LENGTH = 20 };

class CMikeyPayload {
public:
    virtual ~CMikeyPayload() = default;
    CMikeyPayload(const CMikeyPayload&) = delete;
    CMikeyPayload& operator=(const CMikeyPayload&) = delete;

    // Encoded size in bytes.
    virtual int length() const = 0;
    // Writes the encoded payload at the start of buffer (at least length() bytes).
    virtual void writeData(uint8_t* buffer, int bufferLength) const = 0;
    // One info line describing the payload; nothing here. Keys are never written.
    virtual void DebugDump() const { }

    int payloadType() const { return m_payloadType; }
    int nextPayloadType() const { return m_nextPayload; }
    void setNextPayloadType(int type) { m_nextPayload = type; }

    bool isParsed() const { return m_parsed != 0; }
    const uint8_t* start() const { return m_start; }
    // First byte after a parsed payload; null when the payload did not fit in
    // the received bytes.
    const uint8_t* end() const { return m_end; }
    // False for a parsed payload whose fields reach past the received bytes:
    // the message holding it is refused.
    bool isValid() const { return m_parsed == 0 || m_end != nullptr; }

protected:
    explicit CMikeyPayload(int payloadType);
    CMikeyPayload(int payloadType, const uint8_t* start);

    // True when a parsed payload's first `needed` bytes lie within the
    // `remaining` received bytes; else logs and leaves the payload invalid.
    bool fits(int needed, int remaining, const char* field);
    // Copies a 20-byte MAC into field for MAC algorithm 1, else clears it.
    static void copyMac(int macAlg, const uint8_t* mac, uint8_t* field);
    // Ends the parsed payload `size` bytes after its start.
    void setEnd(int size) { m_end = m_start + size; }

private:
    int m_parsed;
    const uint8_t* m_start;
    const uint8_t* m_end;
    int m_nextPayload;
    int m_payloadType;
};

} // namespace StreamSvr
} // namespace Orvik
