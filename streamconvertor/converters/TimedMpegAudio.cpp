#include "streamconvertor/converters/TimedMpegAudio.h"

#include <new>
#include <utility>

#include "streamconvertor/converters/SoundLead.h"

namespace Orvik {
namespace StreamConvertor {

using StreamParser::SP_FRAME_INFO;

namespace {

// The filters' delay in 90 kHz ticks: a decoder plays each sample so much
// after its frame's PTS.
const uint64_t codecDelayTicks = uint64_t(CAudioToMpeg2::codecDelay) * 90000 / CTimedMpegAudio::targetRate;

} // namespace

void CTimedMpegAudio::picture(int32_t stamp, uint64_t pts)
{
    if (!m_pictured) {
        m_pictured = true;
        m_pictureStamp = stamp;
        m_picturePts = pts;
    }
}

bool CTimedMpegAudio::begin(const SP_FRAME_INFO& frame, bool passed)
{
    // Counted by its bytes from a fixed start, sound sent once complete played 24-30 ms late.
    int32_t lead = soundLead(frame.timestamp, m_pictureStamp);
    if (!leadTaken(lead)) {
        lead = 0;
    }
    if (passed) {
        // A Layer II frame cannot be cut: the one that began before the
        // picture is dropped like the sound before it.
        if (lead < 0) {
            return false;
        }
        m_pts = m_picturePts + 90 * static_cast<uint64_t>(lead);
    } else {
        if (lead < 0) {
            m_mpeg->skip(-lead * (targetRate / 1000));
            lead = 0;
        }
        const uint64_t at = m_picturePts + 90 * static_cast<uint64_t>(lead);
        m_pts = at > codecDelayTicks ? at - codecDelayTicks : 0;
    }
    m_begun = true;
    return true;
}

bool CTimedMpegAudio::encode(const SP_FRAME_INFO& frame, const uint8_t** data, int32_t* length, uint64_t* pts)
{
    const bool passed = frame.encode_type == StreamParser::SP_AUDIO_MPA;
    if (!passed && !m_mpeg) {
        // Set up at the first sound frame, tried again at the next after a failure.
        std::unique_ptr<CAudioToMpeg2> made(new (std::nothrow) CAudioToMpeg2());
        if (!made || made->init() < 0
            || made->setParam(frame.encode_type, frame.sample_rate, frame.bits_per_sample, frame.channels, targetRate)
                < 0) {
            return false;
        }
        m_mpeg = std::move(made);
    }
    if (!m_begun && !begin(frame, passed)) {
        return false;
    }
    const uint8_t* out = frame.body;
    int32_t outLength = frame.body_length;
    if (!passed) {
        uint8_t* encoded = nullptr;
        if (m_mpeg->encode(frame.body, frame.body_length, &encoded, &outLength) < 0 || outLength <= 0) {
            return false;
        }
        out = encoded;
    }
    *data = out;
    *length = outLength;
    *pts = m_pts & 0x1FFFFFFFFull;
    if (passed) {
        // Layer II as it came: 1152 samples at its own rate.
        m_pts += frame.sample_rate > 0 ? 103680000 / static_cast<uint64_t>(frame.sample_rate) : 6480;
    } else {
        // 6480 ticks per 288 bytes, counted exactly.
        const uint64_t before = m_bytes * 6480 / 288;
        m_bytes += static_cast<uint64_t>(outLength);
        m_pts += m_bytes * 6480 / 288 - before;
    }
    return true;
}

} // namespace StreamConvertor
} // namespace Orvik
