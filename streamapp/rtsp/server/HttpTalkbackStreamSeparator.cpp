/*
 * Cuts the byte stream of an HTTP talk connection into records: '$' packets with binary audio, and
 * text headers ending in a blank line. Each separate call counts the newly received bytes in,
 * stores a record for every complete unit in the window and keeps an unfinished tail for the next
 * call. It returns the number of packets, or -1 when the stream cannot be continued.
 */
#include "streamapp/rtsp/server/HttpTalkbackStreamSeparator.h"

#include <cstring>
#include <utility>

#include "net/NetFramework/StrParser.h"
#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

namespace {

#define SEPARATOR_LOG(severity, format, ...)                                                                           \
    RTSP_LOG(this, "HttpTalkbackStreamSeparator", severity, format, ##__VA_ARGS__)

const char blankLine[] = "\r\n\r\n";
const char requestMark[] = "/videotalk HTTP/1.1";
const char replyMark[] = "HOST: Talk Server/1.0";

bool holds(const uint8_t* data, int length, const char* text)
{
    return NetFramework::MemFind(reinterpret_cast<const char*>(data), length, text, static_cast<int>(strlen(text)))
        != nullptr;
}

// Reads a big-endian length byte by byte, so p needs no alignment: 0, 0, 1, 64 gives 320.
uint32_t be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16)
        | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

} // namespace

int CHttpTalkbackStreamSeparator::separate(int n)
{
    SeparatorStatus& s = *m_status;
    // n bytes have already been written behind m_recv_len; a count that is negative or larger than
    // the free room is refused before it can push the length past the buffer.
    if (n < 0 || n > s.m_buf_len - s.m_recv_len) {
        SEPARATOR_LOG(
            Error, "m_recv_len:%d is larger than %d\n", s.m_recv_len + (n > 0 ? n : 0), static_cast<int>(windowSize));
        return -1;
    }
    s.m_recv_len += n;
    releasePackets();

    const uint8_t* data = s.m_buf;
    const int pending = s.m_recv_len;
    int pos = 0;
    while (pending - pos >= headerSize) {
        const uint8_t* p = data + pos;
        const int rest = pending - pos;
        if (p[0] == '$') {
            uint32_t length = be32(p + 2);
            // Compared as unsigned, so a length with its top bit set is refused too, not taken as
            // negative. Past this check the casts to int below cannot overflow.
            if (length > static_cast<uint32_t>(maxPayload)) {
                SEPARATOR_LOG(Error, "talk packet of %u bytes cannot fit the %d-byte buffer\n", length,
                    static_cast<int>(windowSize));
                return -1;
            }
            // The payload is incomplete: pos stays on the '$', and the packet is parsed again from
            // its prefix when more bytes are in.
            if (static_cast<uint32_t>(rest - headerSize) < length) {
                break;
            }
            // An empty packet is consumed without a record, so no empty frame, which would mean
            // the end of the talk, comes from here.
            if (length > 0) {
                StreamSvr::CMediaFrame frame(length, StreamSvr::CMediaFrame::memoryPacket);
                if (!frame.valid()) {
                    SEPARATOR_LOG(Error, "Invalid frame, maybe insufficient packet memory pool\n");
                    return -1;
                }
                frame.resize(0);
                frame.putBuffer(p + headerSize, length);
                StreamSvr::SeparatedPacket record { std::move(frame), p[1], static_cast<int32_t>(length) };
                storeRecord(record);
            }
            pos += headerSize + static_cast<int>(length);
            continue;
        }
        const char* text = reinterpret_cast<const char*>(p);
        const char* end = NetFramework::MemFind(text, rest, blankLine, 4);
        if (end == nullptr) {
            // The header is still arriving; a full window ends the connection.
            break;
        }
        int header = static_cast<int>(end - text) + 4;
        // A request is known by its path and a reply by its HOST line, so one separator serves
        // both ends of a talk.
        if (!holds(p, header, requestMark) && !holds(p, header, replyMark)) {
            SEPARATOR_LOG(Error, "talk parse fail:%s\n", StreamSvr::logExcerpt(p, header).c_str());
            s.m_recv_len = 0;
            return -1;
        }
        // One byte more than the header holds a terminating zero; the resize below takes it out of
        // the frame's size again, leaving it just behind the text.
        StreamSvr::CMediaFrame frame(header + 1, StreamSvr::CMediaFrame::memoryPacket);
        if (!frame.valid()) {
            SEPARATOR_LOG(Error, "Invalid frame, maybe insufficient packet memory pool\n");
            return -1;
        }
        frame.resize(0);
        frame.putBuffer(p, header);
        frame.putBuffer("", 1);
        frame.resize(header);
        // Channel -1 marks a text header; a media packet's channel is one unsigned byte, 0 to 255,
        // so the two cannot be confused.
        StreamSvr::SeparatedPacket record { std::move(frame), -1, header };
        storeRecord(record);
        pos += header;
    }
    // Hands on the bytes from pos onward, the start of a unit still arriving; with everything
    // consumed their count is 0.
    compact(data + pos, pending - pos);
    return s.m_packet_num;
}

} // namespace StreamApp
} // namespace Orvik
