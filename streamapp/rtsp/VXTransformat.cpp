/*
 * Wraps private frames for the interleaved transport or reads them back from it, one frame at a
 * time. inputData stores the frame, and on the way out also its interleave header; getOutput takes
 * both, checks the private header and fills in type and sequence. A result of 1 from inputData
 * means there is something to fetch. Times are kept per track and set only on the way back.
 */
#include "streamapp/rtsp/VXTransformat.h"

#include <cstring>

#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

#define VX_LOG(severity, format, ...) RTSP_LOG(this, "VXTransformat", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

using StreamSvr::CMediaFrame;

namespace {

uint32_t le32(const uint8_t* at)
{
    // Lowest byte first: 78 56 34 12 gives 0x12345678. The top byte is made unsigned before the
    // shift, as 0x80 and above would not fit a signed int.
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The frame type of a private header's kind and sub kind; 0 leaves the
// frame's type as it is.
int frameTypeOf(uint8_t kind, uint8_t subKind)
{
    switch (kind) {
    case StreamSvr::vxavKindAudio:
        return 'A';
    case StreamSvr::vxavKindAssist:
        return subKind == 0 ? 'M' : subKind == 5 ? 'X' : subKind == 6 ? 'W' : 0;
    case StreamSvr::vxavKindPicture:
        return 'J';
    case StreamSvr::vxavKindP:
        return subKind == 1 ? 2 : 'P';
    case StreamSvr::vxavKindI:
        return subKind == 1 ? 1 : 'I';
    default:
        return 0;
    }
}

} // namespace

// The times start at zero, which stampTimes takes to mean that the track has had no frame yet.
CVXTransformat::CVXTransformat(int srcType, int dstType)
    : m_src_type(srcType)
    , m_dst_type(dstType)
    , m_timestamp()
    , m_last_ms()
{
    VX_LOG(Debug, "CVXTransformat create! src_type:%d >> dst_type:%d\n", srcType, dstType);
}

int CVXTransformat::setParameter(const StreamSvr::SdpInfo*) { return 0; }

void CVXTransformat::release() { delete this; }

bool CVXTransformat::toInterleaved() const
{
    return m_src_type == StreamSvr::transformatVX && m_dst_type == StreamSvr::transformatVXInterleaved;
}

int CVXTransformat::inputData(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid() || frame.size() == 0) {
        VX_LOG(Error, "frame is invalid\n");
        return -1;
    }
    // The header goes together with its frame, or an old length could be put before a new frame.
    if (m_output.valid()) {
        VX_LOG(Warn, "frame has't been fetched yet, will be dropped\n");
        m_output = CMediaFrame();
        m_header = Stream::CMediaFrame();
    }
    if (toInterleaved()) {
        Stream::CMediaFrame header(interleaveHeaderSize);
        if (!header.valid()) {
            VX_LOG(Error, "frame is invalid, Packet Memory is unsufficient\n");
            return -1;
        }
        uint32_t length = static_cast<uint32_t>(frame.size());
        uint8_t* at = header.getBuffer();
        at[0] = '$';
        at[1] = static_cast<uint8_t>(mediaIndex * 2);
        for (int i = 0; i < 4; ++i) {
            // The length goes highest byte first and leaves out these 6 bytes: 1000 bytes on media
            // 1 give 24 02 00 00 03 E8.
            at[2 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        }
        m_header = header;
        m_output = frame;
        return 1;
    }
    // The separator may hand on the interleave headers themselves.
    if (frame.getBuffer()[0] == '$') {
        return 0;
    }
    m_output = frame;
    return 1;
}

int CVXTransformat::getOutput(int mediaIndex, CMediaFrame& out)
{
    // The index is checked before anything is taken, so a wrong one leaves the frame waiting.
    // stampTimes relies on this range for its arrays.
    if (!m_output.valid() || mediaIndex < 0 || mediaIndex >= trackCount) {
        return -1;
    }
    CMediaFrame frame;
    // The slot is emptied before the checks below, so a frame they refuse does not come back on
    // the next call.
    frame = std::move(m_output);
    Stream::CMediaFrame header = m_header;
    m_header = Stream::CMediaFrame();
    const uint8_t* bytes = frame.getBuffer();
    if (frame.size() < StreamSvr::vxavHeaderSize || memcmp(bytes, "VXAV", 4) != 0) {
        VX_LOG(Error, "not a private frame, size:%u, dropped\n", static_cast<unsigned>(frame.size()));
        return -1;
    }
    if (header.valid()) {
        frame.setPrefixPacket(header);
    }
    int type = frameTypeOf(bytes[4], bytes[5]);
    if (type != 0) {
        frame.setType(type);
    }
    frame.setSequence(static_cast<int>(le32(bytes + 8)));
    if (!toInterleaved()) {
        stampTimes(mediaIndex, bytes, frame);
    }
    out = frame;
    return 0;
}

void CVXTransformat::stampTimes(int mediaIndex, const uint8_t* header, CMediaFrame& frame)
{
    time_t seconds = StreamSvr::vxavHeaderTime(header);
    uint16_t ms = static_cast<uint16_t>(header[20] | header[21] << 8);
    int64_t& timestamp = m_timestamp[mediaIndex];
    if (timestamp == 0) {
        timestamp = static_cast<int64_t>(seconds) * 1000 + ms;
    } else {
        // The 16-bit difference survives the wrap of the counter: from 65530 to 34 it adds 40.
        // This holds while frames of a track are less than 65536 ms apart.
        timestamp += static_cast<uint16_t>(ms - m_last_ms[mediaIndex]);
    }
    m_last_ms[mediaIndex] = ms;
    frame.setTimestamp(timestamp);
    frame.setTime(static_cast<double>(seconds));
}

} // namespace StreamApp
} // namespace Orvik
