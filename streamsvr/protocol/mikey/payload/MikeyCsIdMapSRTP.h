// SRTP-ID crypto-session map (RFC 3830 section 6.1.1): crypto session n is
// entry n - 1.
#pragma once

#include <cstdint>
#include <vector>

namespace Orvik {
namespace StreamSvr {

struct MikeySrtpCs {
    uint8_t policyNo;
    uint32_t ssrc;
    uint32_t roc;
};

class CMikeyCsIdMapSRTP {
public:
    enum { entrySize = 9 };

    CMikeyCsIdMapSRTP() = default;
    // length / 9 entries in the wire layout.
    CMikeyCsIdMapSRTP(const uint8_t* bytes, int length);

    // n = 0 appends; 1 <= n <= entries overwrites entry n; larger n does nothing.
    void addEntry(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t n = 0);
    // Crypto-session number of the first entry with the SSRC, 0 when none.
    uint8_t csIdOf(uint32_t ssrc) const;
    uint8_t policyNoOf(uint32_t ssrc) const;
    uint32_t rocOf(uint32_t ssrc) const;
    void setSsrc(uint32_t ssrc, uint8_t n);
    void setRoc(uint32_t roc, uint8_t n);

    int length() const { return entrySize * static_cast<int>(m_entries.size()); }
    void writeData(uint8_t* buffer) const;
    // One info line: per entry its crypto-session number, policy number, SSRC and ROC.
    void DebugDump() const;
    const std::vector<MikeySrtpCs>& entries() const { return m_entries; }

private:
    const MikeySrtpCs* find(uint32_t ssrc) const;
    MikeySrtpCs* entry(uint8_t n);

    std::vector<MikeySrtpCs> m_entries;
};

} // namespace StreamSvr
} // namespace Orvik
