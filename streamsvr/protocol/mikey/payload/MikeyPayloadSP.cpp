/*
 * Keeps the parameters of a security policy as a list of type and value, and converts it to and
 * from the wire. Parsing and callers both add entries through addMikeyPolicyParam, which keeps
 * types unique and m_paramLength equal to the encoded size of the list. length() and writeData
 * rely on that sum.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayloadSP.h"

#include <cstring>
#include <string>

#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {
const int fixedLength = 5;
}

CMikeyPayloadSP::CMikeyPayloadSP(uint8_t policyNo, uint8_t protType)
    : CMikeyPayload(MIKEYPAYLOAD_SP_PAYLOAD_TYPE)
    , m_policyNo(policyNo)
    , m_protType(protType)
{
}

CMikeyPayloadSP::CMikeyPayloadSP(const uint8_t* start, int remaining)
    : CMikeyPayload(MIKEYPAYLOAD_SP_PAYLOAD_TYPE, start)
{
    if (start == nullptr) {
        STREAMSVR_LOG(this, Error, "CMikeyPayloadSP: input param is NULL\n");
        return;
    }
    if (!fits(fixedLength, remaining, "SP header")) {
        return;
    }
    setNextPayloadType(start[0]);
    m_policyNo = start[1];
    m_protType = start[2];
    int size = fixedLength + static_cast<int>(Mikey::readBe(start + 3, 2));
    if (!fits(size, remaining, "SP parameters")) {
        return;
    }
    int at = fixedLength;
    // The header length check comes first, so the length byte is inside the data when the value
    // check reads it. Each round advances by at least 2, so a parameter without a value cannot
    // stall the loop.
    while (at < size) {
        // A parameter must end within the parameter length.
        if (!fits(at + 2, size, "SP parameter") || !fits(at + 2 + start[at + 1], size, "SP parameter value")) {
            return;
        }
        addMikeyPolicyParam(start[at], start[at + 1], start + at + 2);
        at += 2 + start[at + 1];
    }
    // The end comes from the received length, not from length(). Two parameters of the same type
    // with one-byte values occupy 11 bytes here, yet only the later is kept and length() gives 8.
    setEnd(size);
}

// The old entry is erased before value is copied, so value must not point into the parameter being
// replaced. Pointers to other entries stay valid, as this is a list.
void CMikeyPayloadSP::addMikeyPolicyParam(uint8_t type, uint8_t length, const uint8_t* value)
{
    for (auto it = m_params.begin(); it != m_params.end(); ++it) {
        if (it->type == type) {
            m_paramLength -= 2 + static_cast<int>(it->value.size());
            m_params.erase(it);
            break;
        }
    }
    m_params.push_back({ type, std::vector<uint8_t>(value, value + length) });
    m_paramLength += 2 + length;
}

const MikeyPolicyParam* CMikeyPayloadSP::getParameterType(uint8_t type) const
{
    for (const MikeyPolicyParam& param : m_params) {
        if (param.type == type) {
            return &param;
        }
    }
    return nullptr;
}

int CMikeyPayloadSP::length() const { return fixedLength + m_paramLength; }

void CMikeyPayloadSP::writeData(uint8_t* buffer, int bufferLength) const
{
    // The five header bytes are written without a size check, and the length field counts the
    // whole list even when the loop stops early. A complete payload therefore needs a buffer of
    // length() bytes.
    buffer[0] = static_cast<uint8_t>(nextPayloadType());
    buffer[1] = m_policyNo;
    buffer[2] = m_protType;
    Mikey::writeBe(buffer + 3, static_cast<uint64_t>(m_paramLength), 2);
    int at = fixedLength;
    for (const MikeyPolicyParam& param : m_params) {
        int size = 2 + static_cast<int>(param.value.size());
        if (at + size > bufferLength) {
            break;
        }
        buffer[at] = param.type;
        buffer[at + 1] = static_cast<uint8_t>(param.value.size());
        if (!param.value.empty()) {
            memcpy(buffer + at + 2, param.value.data(), param.value.size());
        }
        at += size;
    }
}

void CMikeyPayloadSP::DebugDump() const
{
    std::string params;
    for (const MikeyPolicyParam& param : m_params) {
        params += " type: <" + std::to_string(param.type) + "> value: <"
            + Mikey::hexOf(param.value.data(), param.value.size()) + ">";
    }
    STREAMSVR_LOG(this, Info, "MikeyPayloadSP: next_payload<%d> policyNo: <%d> protType: <%d>%s\n",
        nextPayloadType(), m_policyNo, m_protType, params.c_str());
}

} // namespace StreamSvr
} // namespace Orvik
