// RTCP (RFC 3550) for one track of a media session: writes the sender report
// with its source description, the receiver report with its source
// description and a report followed by a goodbye, and checks received
// compounds. Keeps no sockets and no timers.
#pragma once

#include <cstdint>
#include <vector>

namespace Orvik {
namespace StreamSvr {

// No lock: its session never calls one parser from two threads at once.
class CRtcpParser {
public:
    enum { typeSR = 200, typeRR = 201, typeSDES = 202, typeBYE = 203 };
    enum { itemCname = 1 };
    // Seconds from 1900 (NTP) to 1970.
    static const uint32_t ntpEpochOffset = 2208988800u;

    struct SenderInfo {
        uint32_t packetCount;
        uint32_t octetCount;
        uint32_t rtpTimestamp;
    };
    struct ReceiverInfo {
        uint32_t sourceSsrc;
        // The low byte goes on the wire.
        uint32_t fractionLost;
        // The low 24 bits go on the wire.
        uint32_t cumulativeLost;
        uint32_t highestSequence;
    };

    explicit CRtcpParser(uint32_t ssrc);
    ~CRtcpParser();
    CRtcpParser(const CRtcpParser&) = delete;
    CRtcpParser& operator=(const CRtcpParser&) = delete;

    void setSenderInfo(const SenderInfo* info);
    void setReceiverInfo(const ReceiverInfo* info);
    // Back to the state after construction, the host name read anew; the
    // CNAME item's result.
    int reset();

    // The buffer, or null when the compound does not fit into *size bytes
    // (size unchanged); on success *size becomes the compound's length.
    uint8_t* buildSenderReport(uint8_t* buffer, int* size);
    uint8_t* buildReceiverReport(uint8_t* buffer, int* size);
    uint8_t* buildBye(uint8_t* buffer, int* size, const char* reason, int reasonLength);

    // The count of valid packets before the walk stopped; *bye is 1 when a
    // goodbye was met. byeSources, when given, receives the sources that
    // goodbye names.
    int parseData(
        const uint8_t* data, int length, int* bye, bool compoundRule, std::vector<uint32_t>* byeSources = nullptr);

    // The NTP time of one calendar clock reading (seconds in the high word).
    static uint64_t ntpNow();

private:
    struct Item;
    struct State;

    int addCname();
    int addItem(uint8_t type, const char* text, int length);
    void freeDescription();
    int writeSR(uint8_t* out, int room);
    int writeRR(uint8_t* out, int room);
    int writeSDES(uint8_t* out, int room);
    int writeBYE(uint8_t* out, int room, const char* reason, int reasonLength);

    State* m_state;
};

} // namespace StreamSvr
} // namespace Orvik
