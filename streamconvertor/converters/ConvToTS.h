// The transport-stream converter of the "ts" stream target: one program, video
// on PID 0x12 (also the PCR), audio as MPEG audio on PID 0x13 timed by its
// own time against the first key frame's, PAT and PMT before every key frame
// and every tenth frame. Waits for the first key
// frame. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "streamconvertor/converters/MuxStreamConv.h"
#include "streamconvertor/converters/TimedMpegAudio.h"

namespace Orvik {
namespace StreamConvertor {

class CConvToTS : public CMuxStreamConv {
public:
    enum { convType = 0 };
    enum : uint16_t { patPid = 0x0000, pmtPid = 0x0010, videoPid = 0x0012, audioPid = 0x0013 };

    int pack(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO* frame) override;
    int getConvType() const override { return convType; }

    // The PTS the last video frame was given (90 kHz).
    uint64_t videoPts() const { return m_videoPts; }

private:
    void packVideo(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame);
    int packAudio(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame);
    void putTables(std::vector<uint8_t>& output);
    void packetise(std::vector<uint8_t>& output, uint16_t pid, uint64_t pcr, uint8_t& continuity);

    bool m_keySeen = false;
    int32_t m_frameRate = 0;
    // The video PTS is counted from where the rate last changed, exactly:
    // base + 90000 * frames / rate.
    uint64_t m_rateBasePts = 0;
    uint64_t m_framesAtRate = 0;
    uint64_t m_videoPts = 0;
    int m_videoTableCounter = 0;
    int m_audioTableCounter = 0;
    uint8_t m_patContinuity = 0;
    uint8_t m_pmtContinuity = 0;
    uint8_t m_videoContinuity = 0;
    uint8_t m_audioContinuity = 0;
    CTimedMpegAudio m_sound;
    uint8_t m_videoType = 0x1B;
    std::vector<uint8_t> m_pes;
};

} // namespace StreamConvertor
} // namespace Orvik
