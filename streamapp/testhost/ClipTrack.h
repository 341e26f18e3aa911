// One track of a clip as ffmpeg demuxes it: the packets in decode order with
// their times and key marks, and what the VXAV records need of the codec.
// Loaded once, then only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Orvik {
namespace TestHost {

struct ClipPacket {
    std::string bytes;
    // Milliseconds from the track's first packet, in decode order.
    int64_t dtsMs = 0;
    int64_t ptsMs = 0;
    bool key = false;
};

class CClipTrack {
public:
    enum Kind { kindVideo, kindAudio };

    // annexB: H.264 and H.265 packets in start-code form with parameter sets
    // at key frames, as a device's encoder gives them; false keeps the
    // container's packets. False (logged) when the clip has no such track.
    bool load(const std::string& path, Kind kind, bool annexB);

    Kind kind() const { return m_kind; }
    const std::vector<ClipPacket>& packets() const { return m_packets; }
    // The time one pass takes: the last packet's time plus its duration.
    int64_t durationMs() const { return m_durationMs; }
    // The VXAV codec number.
    uint8_t codec() const { return m_codec; }
    const std::string& codecName() const { return m_codecName; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int frameRate() const { return m_frameRate; }
    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }

private:
    Kind m_kind = kindVideo;
    std::vector<ClipPacket> m_packets;
    int64_t m_durationMs = 0;
    uint8_t m_codec = 0;
    std::string m_codecName;
    int m_width = 0;
    int m_height = 0;
    int m_frameRate = 25;
    int m_sampleRate = 0;
    int m_channels = 0;
};

} // namespace TestHost
} // namespace Orvik
