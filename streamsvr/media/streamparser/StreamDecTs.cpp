/*
 * Feeds transport-stream packets to a demultiplexer and copies each finished frame out, either raw
 * or behind a VXAV header. Input passes one packet on and, once a frame is complete, keeps that
 * packet in m_frame and answers inputOutputReady. Output must then be called before the next
 * Input; it copies the frame, numbers it and clears the way for the next. If the packet that
 * revealed the frame's end belongs to the next frame, Output feeds it again. m_lastState above 0
 * marks the waiting frame.
 */
#include "streamsvr/media/streamparser/StreamDecTs.h"

#include <cstring>
#include <ctime>
#include <new>
#include <sys/time.h>

#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

double secondsNow()
{
    timeval now = {};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + now.tv_usec / 1e6;
}

bool isKeyFrame(int type)
{
    return type == 'I' || type == 'J' || type == 1;
}

} // namespace

// A failed allocation leaves m_demux null; Input then answers inputNoDemuxer and Output gives an
// empty frame.
CStreamDecTs::CStreamDecTs(int, int dst)
    : m_dstType(dst), m_demux(new (std::nothrow) CTs2Frame), m_statis(), m_lastState(0), m_sequence(0)
{
}

CStreamDecTs::~CStreamDecTs() = default;

int CStreamDecTs::Input(CMediaFrame& frame)
{
    if (!m_demux) {
        STREAMSVR_LOG(this, Error, "%s:%d \n", __FILE__, __LINE__);
        return inputNoDemuxer;
    }
    // A waiting frame is kept and the new packet refused, so the caller can call Output and then
    // offer the same packet again.
    if (m_lastState > 0) {
        STREAMSVR_LOG(this, Error, "%s:%d \n", __FILE__, __LINE__);
        return inputFrameWaiting;
    }
    const uint8_t* data = frame.valid() ? frame.getBuffer() : nullptr;
    m_lastState = m_demux->PutPacket(data, static_cast<int>(data != nullptr ? frame.size() : 0), false);
    if (m_lastState < 0) {
        Reset();
        return inputError;
    }
    if (m_lastState == 0) {
        return 0;
    }
    // Kept for Output, which needs it again after putFrameBeforePacket.
    m_frame = frame;
    return inputOutputReady;
}

// Sets the header fields, asks expand_len for the total size and the payload's offset, copies the
// payload there and calls build last.
CMediaFrame CStreamDecTs::make_orvik_frame()
{
    int type = m_demux->getFrameType();
    m_builder.setFrameType(static_cast<uint8_t>(type));
    m_builder.setChannel(0);
    m_builder.setSequence(m_sequence);
    // Only the low 16 bits fit the header; Output puts the full time into the frame's own
    // timestamp.
    m_builder.setTimestamp(static_cast<uint16_t>(m_demux->getFrameTime()));
    m_builder.setTime(time(nullptr));
    switch (m_demux->getStreamKind()) {
    case CTs2Frame::kindMpeg4:
        m_builder.setEncodeType(vxavVideoMpeg4);
        break;
    case CTs2Frame::kindH264:
        m_builder.setEncodeType(vxavVideoH264);
        break;
    case CTs2Frame::kindMpeg2:
        m_builder.setEncodeType(vxavVideoMpeg2);
        break;
    default:
        STREAMSVR_LOG(this, Error, "%s:%d unsported encode_type:%d\n", __FILE__, __LINE__, m_demux->getStreamKind());
        break;
    }
    if (isKeyFrame(type)) {
        m_builder.setResolution(m_demux->getWidth(), m_demux->getHeight());
        int rate = static_cast<int>(m_statis.m_frame_rate);
        // 25 stands in until a frame rate of at least 1 has been measured.
        m_builder.setFrameRate(static_cast<uint8_t>(rate > 0 ? rate : 25));
    }
    uint32_t length = static_cast<uint32_t>(m_demux->getFrameLength());
    uint32_t offset = 0;
    uint32_t total = m_builder.expand_len(length, offset);
    CMediaFrame out(total, CMediaFrame::memoryPacket);
    if (!out.valid()) {
        STREAMSVR_LOG(this, Error, "CStreamDecTs::Output frame alloc failed!\n");
        return out;
    }
    memcpy(out.getBuffer() + offset, m_demux->getFrame(), length);
    m_builder.build(out.getBuffer());
    return out;
}

CMediaFrame CStreamDecTs::Output()
{
    // Also catches a second call for the same frame, as takeFrame sets the state back to 0.
    if (!m_demux || m_lastState <= 0 || m_demux->getFrameLength() <= 0) {
        STREAMSVR_LOG(this, Error, "frame not complete.\n");
        return CMediaFrame();
    }
    CMediaFrame out;
    if (m_dstType == packetTypePrivateFrame) {
        out = make_orvik_frame();
    } else {
        size_t length = static_cast<size_t>(m_demux->getFrameLength());
        out = CMediaFrame(length, CMediaFrame::memoryPacket);
        if (out.valid()) {
            memcpy(out.getBuffer(), m_demux->getFrame(), length);
        } else {
            STREAMSVR_LOG(this, Error, "CStreamDecTs::Output frame alloc failed!\n");
        }
    }
    if (out.valid()) {
        out.setType(m_demux->getFrameType());
        out.setTimestamp(static_cast<int64_t>(m_demux->getFrameTime()));
        out.setTime(secondsNow());
        out.setSequence(static_cast<int>(m_sequence));
        m_statis.update(m_demux->getFrameTime(), m_sequence, static_cast<int32_t>(out.size()));
        // Moves only for a frame really handed out, so a failed allocation leaves no gap in the
        // numbers.
        ++m_sequence;
    }
    if (m_lastState == CTs2Frame::putFrameBeforePacket) {
        // Copied first, because takeFrame empties m_frame. takeFrame must also run before Input,
        // which refuses packets while m_lastState is above 0.
        CMediaFrame packet = m_frame;
        takeFrame();
        Input(packet);
    } else {
        takeFrame();
    }
    return out;
}

void CStreamDecTs::takeFrame()
{
    m_demux->clear();
    m_frame = CMediaFrame();
    m_lastState = 0;
}

void CStreamDecTs::Reset()
{
    if (m_demux) {
        // Calls the demultiplexer's reset, where takeFrame calls clear and so keeps what was
        // collected for the next frame. The output sequence runs on in both cases.
        m_demux->reset();
    }
    m_frame = CMediaFrame();
    m_lastState = 0;
}

int CStreamDecTs::GetStatis(float&, float&)
{
    return 0;
}

void CStreamDecTs::PrintInfo()
{
}

} // namespace StreamSvr
} // namespace Orvik
