// Private frames for the tests of the private-frame code: frames built by
// the stream server's frame builder around given payloads, the frame list
// of an ffmpeg-made clip wrapped the way a device sends it, and the mu-law
// frames a talker hands over.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/MpegTestSupport.h"

namespace Orvik {
namespace StreamApp {
namespace VxavTest {

inline const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// One frame around the payload with the builder's present settings.
inline std::string vxavFrame(StreamSvr::CVxavFrameBuilder& builder, const std::string& payload)
{
    uint32_t offset = 0;
    std::string frame(builder.expand_len(static_cast<uint32_t>(payload.size()), offset), '\0');
    memcpy(&frame[offset], payload.data(), payload.size());
    builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
    return frame;
}

// The frames of a clip, numbered from 0, their millisecond fields counting
// from firstMs (modulo 65536), all at the local time of seconds.
inline std::vector<std::string> clipFrames(const std::vector<StreamSvr::MpegTest::SourceFrame>& frames,
                                           uint32_t firstMs, time_t seconds)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setTime(seconds);
    std::vector<std::string> built;
    for (const StreamSvr::MpegTest::SourceFrame& frame : frames) {
        builder.setFrameType(static_cast<uint8_t>(frame.type));
        builder.setSequence(static_cast<uint32_t>(built.size()));
        builder.setTimestamp(static_cast<uint16_t>(firstMs + frame.timeMs));
        if (frame.type == 'A') {
            builder.setEncodeType(StreamSvr::vxavAudioAac);
            builder.setAudioFormat(1, StreamSvr::vxavRate48000);
            builder.setAudioChannel(1, 0);
        } else {
            builder.setEncodeType(StreamSvr::vxavVideoH264);
            builder.setResolution(320, 240);
            builder.setFrameRate(25);
        }
        built.push_back(vxavFrame(builder, frame.bytes));
    }
    return built;
}

// The H.264 and AAC clips of the stream server's tests as one stream.
inline std::vector<StreamSvr::MpegTest::SourceFrame> clipSourceFrames()
{
    using namespace StreamSvr::MpegTest;
    return interleave(sourceFrames(h264Clip(), 40, false), sourceFrames(aacClip(), 1024.0 * 1000 / 48000, true));
}

// 20 ms of mu-law whose bytes tell the frame apart.
inline std::string muLawPayload(int number)
{
    std::string payload(160, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>((number * 7 + static_cast<int>(i)) & 0x7F);
    }
    return payload;
}

// That mu-law as the VXAV audio frame a talker hands over.
inline std::string talkFrame(int number)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('A');
    builder.setEncodeType(StreamSvr::vxavAudioG711U);
    builder.setAudioFormat(1, StreamSvr::vxavRate8000);
    builder.setSequence(static_cast<uint32_t>(number));
    builder.setTimestamp(static_cast<uint16_t>(20 * number));
    return vxavFrame(builder, muLawPayload(number));
}

} // namespace VxavTest
} // namespace StreamApp
} // namespace Orvik
