/*
 * Keeps the list that ties each SRTP crypto session to its policy, SSRC and rollover counter, and
 * converts it to and from 9-byte wire entries. Position in the vector is the session number less
 * one, so lookups by SSRC and updates by number work on the same list. Both go through two small
 * helpers that return null when nothing matches.
 */
#include "streamsvr/protocol/mikey/payload/MikeyCsIdMapSRTP.h"

#include <string>

#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CMikeyCsIdMapSRTP::CMikeyCsIdMapSRTP(const uint8_t* bytes, int length)
{
    // Only whole entries are taken: 20 bytes give two entries and the last two bytes are ignored.
    for (int at = 0; at + entrySize <= length; at += entrySize) {
        m_entries.push_back({ bytes[at], Mikey::readBe(bytes + at + 1, 4), Mikey::readBe(bytes + at + 5, 4) });
    }
}

void CMikeyCsIdMapSRTP::addEntry(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t n)
{
    if (n == 0) {
        m_entries.push_back({ policyNo, ssrc, roc });
    } else if (MikeySrtpCs* cs = entry(n)) {
        *cs = { policyNo, ssrc, roc };
    }
}

const MikeySrtpCs* CMikeyCsIdMapSRTP::find(uint32_t ssrc) const
{
    for (const MikeySrtpCs& cs : m_entries) {
        if (cs.ssrc == ssrc) {
            return &cs;
        }
    }
    return nullptr;
}

// Turns a session number into its entry: 1 is m_entries[0], while 0 and numbers past the end give
// null. The pointer is good only until the next append, which may move the vector.
MikeySrtpCs* CMikeyCsIdMapSRTP::entry(uint8_t n)
{
    return n >= 1 && n <= m_entries.size() ? &m_entries[n - 1] : nullptr;
}

uint8_t CMikeyCsIdMapSRTP::csIdOf(uint32_t ssrc) const
{
    const MikeySrtpCs* cs = find(ssrc);
    // The distance from the first entry plus one is the session number, so a match at index 2
    // gives 3.
    return cs != nullptr ? static_cast<uint8_t>(cs - m_entries.data() + 1) : 0;
}

uint8_t CMikeyCsIdMapSRTP::policyNoOf(uint32_t ssrc) const
{
    const MikeySrtpCs* cs = find(ssrc);
    // 0 can also be a real policy number; csIdOf tells whether the SSRC is present.
    return cs != nullptr ? cs->policyNo : 0;
}

uint32_t CMikeyCsIdMapSRTP::rocOf(uint32_t ssrc) const
{
    const MikeySrtpCs* cs = find(ssrc);
    return cs != nullptr ? cs->roc : 0;
}

void CMikeyCsIdMapSRTP::setSsrc(uint32_t ssrc, uint8_t n)
{
    if (MikeySrtpCs* cs = entry(n)) {
        cs->ssrc = ssrc;
    }
}

void CMikeyCsIdMapSRTP::setRoc(uint32_t roc, uint8_t n)
{
    if (MikeySrtpCs* cs = entry(n)) {
        cs->roc = roc;
    }
}

// The buffer must have room for length() bytes, as nothing is checked here.
void CMikeyCsIdMapSRTP::writeData(uint8_t* buffer) const
{
    for (const MikeySrtpCs& cs : m_entries) {
        buffer[0] = cs.policyNo;
        Mikey::writeBe(buffer + 1, cs.ssrc, 4);
        Mikey::writeBe(buffer + 5, cs.roc, 4);
        buffer += entrySize;
    }
}

void CMikeyCsIdMapSRTP::DebugDump() const
{
    std::string text;
    int n = 1;
    for (const MikeySrtpCs& cs : m_entries) {
        text += "csId: <" + std::to_string(n++) + ">\n";
        text += "   policyNo: <" + std::to_string(cs.policyNo) + ">\n";
        text += "   SSRC: <" + std::to_string(cs.ssrc) + ">\n";
        text += "   ROC: <" + std::to_string(cs.roc) + ">\n\n";
    }
    STREAMSVR_LOG(this, Info, "\n%s\n", text.c_str());
}

} // namespace StreamSvr
} // namespace Orvik
