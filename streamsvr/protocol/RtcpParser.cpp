/*
 * Writes outgoing RTCP compounds and walks received ones. The setters copy the latest sender and
 * receiver figures into the state, and each build method writes a report at the start of the
 * buffer with a source description or a goodbye right behind it. Every writer returns its byte
 * count or -1, so the sum of two counts is the compound's length. parseData uses none of that
 * state.
 */
#include "streamsvr/protocol/RtcpParser.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unistd.h>

#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

const char* const parseDataName = "Orvik::StreamSvr::CRtcpParser::parseData";
const char* const fallbackHostName = "VXDevice";

// The sender report is header 4, SSRC 4, NTP time 8 and three counters of 4, which makes 28; the
// receiver report is header 4, SSRC 4 and one block of 24, which makes 32. The smallest source
// description is header, SSRC and four zero bytes.
enum { srSize = 28, rrSize = 32, sdesMinimum = 12, byeMinimum = 8 };
// A first check only, the report plus 4 bytes. The second writer checks its own room: 32 bytes
// pass here for a sender report, but the description needs 28 + 12 = 40, so the build still
// answers null.
enum { srRoomMinimum = 32, rrRoomMinimum = 36 };

void put16(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t get32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8
        | at[3];
}

// 9 becomes 12 and 12 stays 12; RTCP packets are counted in 32-bit words.
int roundUp4(int value) { return (value + 3) & ~3; }

// Version 2, the count and the type; the length field from the total bytes.
void putHeader(uint8_t* out, int count, int type, int total)
{
    out[0] = static_cast<uint8_t>(0x80 | (count & 0x1f));
    out[1] = static_cast<uint8_t>(type);
    // The field holds the words after the first, so total has to be a multiple of four: 28 bytes
    // give 6.
    put16(out + 2, static_cast<uint32_t>(total / 4 - 1));
}

} // namespace

// The text carries no terminator; length alone tells its end. A length of at most 255 fits into
// the array.
struct CRtcpParser::Item {
    uint8_t type;
    uint8_t length;
    char text[256];
};

struct CRtcpParser::State {
    uint32_t ssrc = 0;
    ReceiverInfo receiver = {};
    SenderInfo sender = {};
    // The source description: its SSRC and items; absent until the first item.
    bool described = false;
    uint32_t describedSsrc = 0;
    std::vector<std::unique_ptr<Item>> items;
};

CRtcpParser::CRtcpParser(uint32_t ssrc)
    : m_state(new State)
{
    // Has to be set before addCname, because the first item copies it as the SSRC of the
    // description.
    m_state->ssrc = ssrc;
    addCname();
}

CRtcpParser::~CRtcpParser() { delete m_state; }

void CRtcpParser::setSenderInfo(const SenderInfo* info)
{
    if (info != nullptr) {
        m_state->sender = *info;
    }
}

void CRtcpParser::setReceiverInfo(const ReceiverInfo* info)
{
    if (info != nullptr) {
        m_state->receiver = *info;
    }
}

// The SSRC is kept. The description has to be freed before the name is added, or the old CNAME
// would stay beside the new one.
int CRtcpParser::reset()
{
    m_state->receiver = ReceiverInfo();
    m_state->sender = SenderInfo();
    freeDescription();
    return addCname();
}

void CRtcpParser::freeDescription()
{
    m_state->items.clear();
    m_state->described = false;
}

int CRtcpParser::addCname()
{
    char host[256];
    // The last byte is kept out of gethostname's reach and stays zero, so strlen finds an end even
    // when a long name is cut.
    std::memset(host, 0, sizeof(host));
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
        std::strcpy(host, fallbackHostName);
    }
    return addItem(itemCname, host, static_cast<int>(std::strlen(host)));
}

// The length is cut to its low byte to fit the wire field: 255 is kept, while 256 becomes 0 and is
// refused like an empty text.
int CRtcpParser::addItem(uint8_t type, const char* text, int length)
{
    uint8_t kept = static_cast<uint8_t>(length);
    if (text == nullptr || kept == 0) {
        return -1;
    }
    std::unique_ptr<Item> item(new (std::nothrow) Item);
    if (!item) {
        STREAMSVR_LOG(this, Error, "calloc failed. ");
        return -1;
    }
    item->type = type;
    item->length = kept;
    std::memcpy(item->text, text, kept);
    if (!m_state->described) {
        m_state->described = true;
        m_state->describedSsrc = m_state->ssrc;
    }
    m_state->items.push_back(std::move(item));
    return 0;
}

uint64_t CRtcpParser::ntpNow()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t seconds = static_cast<uint64_t>(now.tv_sec) + ntpEpochOffset;
    // Turns nanoseconds into units of 1/2^32 second: 500000000 gives 0x80000000. Nanoseconds stay
    // below 2^30, so the shift fits into 64 bits.
    uint64_t fraction = (static_cast<uint64_t>(now.tv_nsec) << 32) / 1000000000u;
    return seconds << 32 | fraction;
}

int CRtcpParser::writeSR(uint8_t* out, int room)
{
    if (room < srSize) {
        return -1;
    }
    uint64_t ntp = ntpNow();
    putHeader(out, 0, typeSR, srSize);
    put32(out + 4, m_state->ssrc);
    put32(out + 8, static_cast<uint32_t>(ntp >> 32));
    put32(out + 12, static_cast<uint32_t>(ntp));
    // The NTP time above is read now, while this is the value last set. Both describe the same
    // instant only when the owner calls setSenderInfo just before building.
    put32(out + 16, m_state->sender.rtpTimestamp);
    put32(out + 20, m_state->sender.packetCount);
    put32(out + 24, m_state->sender.octetCount);
    return srSize;
}

int CRtcpParser::writeRR(uint8_t* out, int room)
{
    if (room < rrSize) {
        return -1;
    }
    const ReceiverInfo& info = m_state->receiver;
    putHeader(out, 1, typeRR, rrSize);
    put32(out + 4, m_state->ssrc);
    put32(out + 8, info.sourceSsrc);
    // Fraction in the top byte, cumulative loss in the lower 24 bits: 0x40 and 5 give 0x40000005.
    put32(out + 12, (info.fractionLost & 0xff) << 24 | (info.cumulativeLost & 0xffffff));
    put32(out + 16, info.highestSequence);
    // Jitter, last SR and delay since last SR are not kept.
    std::memset(out + 20, 0, 12);
    return rrSize;
}

int CRtcpParser::writeSDES(uint8_t* out, int room)
{
    if (room < sdesMinimum) {
        return -1;
    }
    put32(out + 4, m_state->described ? m_state->describedSsrc : 0);
    int at = 8;
    for (const std::unique_ptr<Item>& item : m_state->items) {
        // Counts two bytes of item header, the text and at least one zero byte that ends the list.
        // The first item that does not fit ends the loop, so the description is shortened instead
        // of failing.
        if (roundUp4(at + 2 + item->length + 1) > room) {
            break;
        }
        out[at] = item->type;
        out[at + 1] = item->length;
        std::memcpy(out + at + 2, item->text, item->length);
        at += 2 + item->length;
    }
    // Ends and pads the list with one to four zero bytes. A text of 8 bytes leaves at on 18, so
    // total is 20 with two zeros; without items it is 12. The header comes last because only now
    // is the length known.
    int total = roundUp4(at + 1);
    std::memset(out + at, 0, static_cast<size_t>(total - at));
    putHeader(out, 1, typeSDES, total);
    return total;
}

int CRtcpParser::writeBYE(uint8_t* out, int room, const char* reason, int reasonLength)
{
    if (room < byeMinimum) {
        return -1;
    }
    int length = reasonLength & 0xff;
    int total = byeMinimum;
    // A reason that does not fit is left out and the goodbye still goes. With 5 characters the
    // total is 8 + 1 + 5 = 14, rounded up to 16, the last two bytes zero.
    if (length != 0 && reason != nullptr && roundUp4(byeMinimum + 1 + length) <= room) {
        total = roundUp4(byeMinimum + 1 + length);
        out[8] = static_cast<uint8_t>(length);
        std::memcpy(out + 9, reason, static_cast<size_t>(length));
        std::memset(out + 9 + length, 0, static_cast<size_t>(total - 9 - length));
    }
    putHeader(out, 1, typeBYE, total);
    put32(out + 4, m_state->ssrc);
    return total;
}

uint8_t* CRtcpParser::buildSenderReport(uint8_t* buffer, int* size)
{
    if (buffer == nullptr || size == nullptr || *size < srRoomMinimum) {
        return nullptr;
    }
    int report = writeSR(buffer, *size);
    int sdes = report < 0 ? -1 : writeSDES(buffer + report, *size - report);
    if (sdes < 0) {
        // The buffer may already hold the report at this point; *size is the part that stays
        // unchanged.
        return nullptr;
    }
    *size = report + sdes;
    return buffer;
}

uint8_t* CRtcpParser::buildReceiverReport(uint8_t* buffer, int* size)
{
    if (buffer == nullptr || size == nullptr || *size < rrRoomMinimum) {
        return nullptr;
    }
    int report = writeRR(buffer, *size);
    int sdes = report < 0 ? -1 : writeSDES(buffer + report, *size - report);
    if (sdes < 0) {
        return nullptr;
    }
    *size = report + sdes;
    return buffer;
}

// Opens with a sender report once the sender info shows packets sent, else with a receiver report.
// No source description is written between the report and the goodbye.
uint8_t* CRtcpParser::buildBye(uint8_t* buffer, int* size, const char* reason, int reasonLength)
{
    if (buffer == nullptr || size == nullptr) {
        return nullptr;
    }
    bool sender = m_state->sender.packetCount != 0;
    if (*size < (sender ? srRoomMinimum : rrRoomMinimum)) {
        return nullptr;
    }
    int report = sender ? writeSR(buffer, *size) : writeRR(buffer, *size);
    int bye = report < 0 ? -1 : writeBYE(buffer + report, *size - report, reason, reasonLength);
    if (bye < 0) {
        return nullptr;
    }
    *size = report + bye;
    return buffer;
}

int CRtcpParser::parseData(
    const uint8_t* data, int length, int* bye, bool compoundRule, std::vector<uint32_t>* byeSources)
{
    if (bye != nullptr) {
        *bye = 0;
    }
    if (data == nullptr || length < 4) {
        return 0;
    }
    int count = 0;
    int offset = 0;
    while (offset < length) {
        if (length - offset < 4) {
            break;
        }
        const uint8_t* header = data + offset;
        int version = header[0] >> 6;
        int padding = (header[0] >> 5) & 1;
        int type = header[1];
        // Types below 200 and packets with the padding bit are refused. This ends the walk, but
        // the packets counted so far still make up the result.
        if (version != 2 || padding != 0 || type < typeSR) {
            STREAMSVR_LOG(this, Warn, "%s invalid rtcp packet, checkout rtcp header failed! ", parseDataName);
            STREAMSVR_LOG(this, Warn, "rtcp_hdr_t : count:%02x, p:%02x, version:%02x, pt:%02x", header[0] & 0x1f,
                padding, version, type);
            break;
        }
        if (compoundRule && offset == 0 && type != typeSR && type != typeRR) {
            STREAMSVR_LOG(this, Warn, "%s invalid compound rule!", parseDataName);
            return 0;
        }
        // The length field counts words less one, so 6 means 28 bytes. The result is at least 4,
        // which keeps the walk moving forward.
        int bytes = ((header[2] << 8 | header[3]) + 1) * 4;
        if (offset + bytes > length) {
            STREAMSVR_LOG(this, Warn, "%s rtcp packet length error, expect:%d, actual:%d!", parseDataName,
                offset + bytes, length);
            break;
        }
        ++count;
        offset += bytes;
        if (type == typeBYE) {
            if (bye != nullptr) {
                *bye = 1;
            }
            if (byeSources != nullptr) {
                byeSources->clear();
                // The count in the header is held against the packet's real size: a goodbye of 8
                // bytes that claims three sources yields one.
                for (int i = 0; i < (header[0] & 0x1f) && 4 + 4 * (i + 1) <= bytes; ++i) {
                    byeSources->push_back(get32(header + 4 + 4 * i));
                }
            }
            // The goodbye itself is counted; whatever follows it is not looked at.
            break;
        }
    }
    return count;
}

} // namespace StreamSvr
} // namespace Orvik
