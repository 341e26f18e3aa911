/*
 * Holds the parts that the concrete stream separators share: the receive window with its counters,
 * the recognition and cutting of RTSP text messages, and the list of records of one pass. A
 * derived separate drops the old records with releasePackets, tries cutMessage at its read
 * position, adds what it cuts through storeRecord and may close the pass with compact, which moves
 * the uncut rest to the window start. All of them work on the one SeparatorStatus behind m_status,
 * and setStatus lets a new separator continue where another stopped.
 */
#include "streamsvr/protocol/StreamSeparator.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "net/NetFramework/StrParser.h"
#include "streamsvr/util/LogRedact.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// isMessage compares these without regard to case. "RTSP/" opens a reply, the others are request
// methods. The longest entries have 13 characters, and skipLength relies on its 16 bytes covering
// them.
const char* const messagePrefixes[] = {
    "RTSP/", "OPTIONS", "GET_PARAMETER", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "SET_PARAMETER", "ANNOUNCE",
};

const int packetsStep = 32;
const int excerptBytes = 48;

const char contentLength[] = "Content-Length";

// The decimal length after "Content-Length"; -1 when negative or above the
// frame-size bound.
int64_t parseContentLength(const char* p, const char* end)
{
    // Colon, blanks and tabs are skipped in any mix. If no digit follows, the result is 0, so the
    // message counts as having no body.
    while (p < end && (*p == ':' || *p == ' ' || *p == '\t')) {
        ++p;
    }
    if (p < end && *p == '-') {
        return -1;
    }
    int64_t value = 0;
    for (; p < end && isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // Checking after each digit keeps the sum far from overflow: value is at most 16777216
        // before the next step, so it never exceeds about 168 million.
        if (value > IStreamSeparator::maxFrameSize) {
            return -1;
        }
    }
    return value;
}

} // namespace

IStreamSeparator::SeparatorStatus::SeparatorStatus()
    : m_buf(nullptr),
      m_buf_packet(windowSize),
      m_recv_len(0),
      m_packets(packetsStep),
      m_packet_max(packetsStep),
      m_packet_num(0),
      m_skip_len(0),
      m_buf_len(windowSize),
      m_read_pos(0),
      m_release_pos(0)
{
    m_channel_release.fill(0);
    // The window pointer is taken only after the block has its full size, so that m_buf and
    // m_buf_len describe the same memory.
    m_buf_packet.resize(windowSize);
    m_buf = m_buf_packet.getBuffer();
}

IStreamSeparator::IStreamSeparator() : m_status(new SeparatorStatus) {}

IStreamSeparator::~IStreamSeparator() = default;

uint8_t* IStreamSeparator::GetBuffer(int& length)
{
    SeparatorStatus& s = *m_status;
    if (s.m_recv_len < s.m_buf_len) {
        length = s.m_buf_len - s.m_recv_len;
        return s.m_buf + s.m_recv_len;
    }
    length = 0;
    STREAMSVR_LOG(this, Error, "StreamSeparator have not enough buffer(%d) to recv(%d)\n", s.m_recv_len, s.m_buf_len);
    return nullptr;
}

void IStreamSeparator::setUserBufferMode(int) {}

// The array keeps m_packet_max slots from pass to pass, so only count tells how many of them hold
// records.
SeparatedPacket* IStreamSeparator::getPackets(int& count)
{
    count = m_status->m_packet_num;
    return m_status->m_packets.data();
}

int IStreamSeparator::setStatus(const StatusPtr& status)
{
    if (!status) {
        STREAMSVR_LOG(this, Error, "invalid parameter. \n");
        return -1;
    }
    SeparatorStatus& s = *status;
    // A user-buffer status counts the bytes already cut into m_recv_len and
    // may window a buffer its old separator owns: the successor gets only the
    // bytes not yet cut, in a block of the status's own.
    if (s.m_read_pos != 0 || s.m_buf != s.m_buf_packet.getBuffer()) {
        // With 1000 bytes counted and 700 of them cut, 300 are unread and move to the start of the
        // new block. The lower bound of 0 covers a read position beyond the count.
        int unread = std::max(s.m_recv_len - s.m_read_pos, 0);
        int capacity = std::max(s.m_buf_len, unread);
        Memory::CPacket block(capacity);
        if (!block.valid()) {
            STREAMSVR_LOG(this, Error, "have not enough mem \n");
            return -1;
        }
        block.resize(capacity);
        // The copy must come before m_buf_packet is replaced, since m_buf may point into that very
        // block. The failure return above leaves the status and this separator as they were.
        memcpy(block.getBuffer(), s.m_buf + s.m_read_pos, unread);
        s.m_buf_packet = block;
        s.m_buf = block.getBuffer();
        s.m_buf_len = capacity;
        s.m_recv_len = unread;
        s.m_read_pos = 0;
        s.m_release_pos = 0;
    }
    m_status = status;
    return 0;
}

// Compares as many bytes as both sides have. "PLAY" gives 1, "PLA" gives -1 because the rest may
// still come, and "XY" gives 0. A '$' settles it at once, as no prefix starts with it.
int IStreamSeparator::isMessage(const uint8_t* data, int u)
{
    if (u <= 0) {
        return -1;
    }
    if (data[0] == '$') {
        return 0;
    }
    bool partial = false;
    for (const char* prefix : messagePrefixes) {
        int len = static_cast<int>(strlen(prefix));
        int n = std::min(len, u);
        if (strncasecmp(reinterpret_cast<const char*>(data), prefix, n) == 0) {
            if (n == len) {
                return 1;
            }
            partial = true;
        }
    }
    return partial ? -1 : 0;
}

IStreamSeparator::CutResult IStreamSeparator::cutMessage(const uint8_t* data, int u, int& total, bool countGrowth)
{
    int message = isMessage(data, u);
    if (message <= 0) {
        return message < 0 ? cutIncomplete : cutNoMessage;
    }
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = NetFramework::MemFind(text, u, "\r\n\r\n", 4);
    if (end == nullptr) {
        return cutNoHeaderEnd;
    }
    // The four bytes of the blank line belong to the header, so the body starts right behind them.
    // The field search below stops at this point and cannot hit body text.
    int header = static_cast<int>(end - text) + 4;
    int64_t body = 0;
    const char* field = NetFramework::MemFindNoCase(text, header, contentLength, sizeof(contentLength) - 1);
    if (field != nullptr) {
        body = parseContentLength(field + sizeof(contentLength) - 1, text + header);
        if (body < 0) {
            STREAMSVR_LOG(this, Error, "refused Content-Length, msg:%s\n", logExcerpt(data, header).c_str());
            return cutBroken;
        }
    }
    // A header of 100 bytes with a length of 20 gives 120. With only 110 bytes there, nothing is
    // stored and the caller has to offer the same start again once more has arrived.
    total = header + static_cast<int>(body);
    if (u < total) {
        return cutIncomplete;
    }
    // The extra byte holds a terminating zero, so the text can be read as a C string. The last
    // resize takes it out of the frame's size again.
    CMediaFrame frame(total + 1, CMediaFrame::memoryPacket);
    if (!frame.valid()) {
        STREAMSVR_LOG(this, Error, "get packet failed, size:%d\n", total + 1);
        return cutBroken;
    }
    frame.resize(0);
    frame.putBuffer(data, total);
    frame.putBuffer("", 1);
    frame.resize(total);
    SeparatedPacket record{std::move(frame), -1, total};
    storeRecord(record, countGrowth);
    return cutDone;
}

void IStreamSeparator::storeRecord(SeparatedPacket& record, bool countGrowth)
{
    SeparatorStatus& s = *m_status;
    // m_packet_max and the vector's size must grow together, as releasePackets uses the first as
    // its bound. The 33rd record of a pass takes both from 32 to 64.
    if (s.m_packet_num >= s.m_packet_max) {
        s.m_packet_max += packetsStep;
        s.m_packets.resize(s.m_packet_max);
        if (countGrowth) {
            STREAMSVR_LOG(this, Error, "m_status num: %d\n", s.m_packet_num);
        } else {
            STREAMSVR_LOG(this, Info, "packet max num = %d\n", s.m_packet_max);
        }
    }
    s.m_packets[s.m_packet_num++] = std::move(record);
}

void IStreamSeparator::releasePackets()
{
    // Never destroyed: reactor threads may still separate while the process
    // runs its exit handlers.
    static const CMediaFrame& empty = *new CMediaFrame;
    SeparatorStatus& s = *m_status;
    // Records fill the slots from 0 without gaps, so the first slot without a valid frame ends the
    // walk. The slots themselves stay allocated for the next pass.
    for (int i = 0; i < s.m_packet_max && s.m_packets[i].frame.valid(); ++i) {
        s.m_packets[i].frame = empty;
    }
    s.m_packet_num = 0;
}

void IStreamSeparator::compact(const uint8_t* data, int u)
{
    SeparatorStatus& s = *m_status;
    if (u > 0 && data != s.m_buf) {
        // Source and target lie in the same window and may overlap, hence memmove.
        memmove(s.m_buf, data, u);
    }
    s.m_recv_len = u;
}

int IStreamSeparator::skipLength(const uint8_t* data, int u)
{
    // The first byte is skipped unseen, so a caller moves on by at least one byte. Inside the loop
    // isMessage sees 16 bytes or more and can always decide. With 20 bytes and no start among
    // them, k ends at 5.
    int k = 1;
    // The skip stops at a message too: running on to the next '$' swallowed a reply behind the garbage.
    while (u >= k + 16 && data[k] != '$' && isMessage(data + k, u - k) == 0) {
        ++k;
    }
    return k;
}

std::string logExcerpt(const uint8_t* data, int len)
{
    int n = std::min(len, excerptBytes);
    // Masking comes before escaping, so the redaction sees the line breaks as they were received.
    std::string shown = redactedForLog(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
    std::string text;
    for (char byte : shown) {
        unsigned char c = static_cast<unsigned char>(byte);
        // The backslash is escaped too, so a "\x0d" in the log always stands for a byte and not
        // for received text.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            text += escaped;
        }
    }
    if (len > n) {
        text += "...";
    }
    return text;
}

} // namespace StreamSvr
} // namespace Orvik
