#include "streamconvertor/converters/VXPSStreamConv.h"

#include <new>

namespace Orvik {
namespace StreamConvertor {

using StreamPackage::SG_FRAME_INFO;
using StreamParser::SP_FRAME_INFO;

CVXPSStreamConv::CVXPSStreamConv(int convType)
    : CPackagedStreamConv(convType, StreamPackage::SG_PACKAGE_VXPS, true)
{
}

bool CVXPSStreamConv::mapVideo(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    mapCommonVideo(frame, out);
    // The writer times the sound by the frames' milliseconds, which the
    // mapping leaves out: without them every sound frame had one time.
    out.timestamp = m_clock.unwrap(frame.timestamp);
    return true;
}

bool CVXPSStreamConv::mapAudio(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    const uint32_t now = m_clock.unwrap(frame.timestamp);
    if (frame.encode_type == StreamParser::SP_AUDIO_MPA) {
        CPackagedStreamConv::mapAudio(frame, out);
        out.timestamp = now;
        return true;
    }
    if (!m_mpeg) {
        // Set up at the first sound frame; after a failure the frame is
        // dropped and the next one tries again.
        m_mpeg.reset(new (std::nothrow) CAudioToMpeg2());
        if (!m_mpeg || m_mpeg->init() < 0
            || m_mpeg->setParam(frame.encode_type, frame.sample_rate, frame.bits_per_sample, frame.channels, 16000)
                < 0) {
            m_mpeg.reset();
            return false;
        }
    }
    uint8_t* encoded = nullptr;
    int32_t length = 0;
    // What comes out begins with the samples still waiting before this
    // frame, and plays the filters' delay later than they were taken.
    const int32_t waiting = m_mpeg->pendingSamples() + CAudioToMpeg2::codecDelay;
    if (m_mpeg->encode(frame.body, frame.body_length, &encoded, &length) < 0 || length <= 0) {
        return false;
    }
    out.frameType = 2;
    out.encodeType = StreamParser::SP_AUDIO_MPA;
    out.timestamp = now - static_cast<uint32_t>(waiting * 1000 / 16000);
    out.sampleRate = 16000;
    out.bitsPerSample = static_cast<uint32_t>(frame.bits_per_sample);
    out.channels = static_cast<uint32_t>(frame.channels);
    out.body = encoded;
    out.bodyLength = static_cast<uint32_t>(length);
    return true;
}

} // namespace StreamConvertor
} // namespace Orvik
