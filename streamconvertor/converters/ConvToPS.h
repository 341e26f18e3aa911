// The program-stream converter of the "ps", "gdps" and "gaysps" stream
// targets: one packaging flavour writes each frame's pack header, system
// header, program stream map and PES packets. Waits for the first video key
// frame. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamconvertor/audio/AudioToG711A.h"
#include "streamconvertor/converters/MuxStreamConv.h"
#include "streamconvertor/converters/TimedMpegAudio.h"

namespace Orvik {
namespace StreamConvertor {

// Each call appends one frame's bytes to output; 0, or -1 with output as it was.
class IPSPackaging {
public:
    virtual ~IPSPackaging() = default;
    virtual int packKeyFrame(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) = 0;
    virtual int packFrame(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) = 0;
    virtual int packAudio(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) = 0;
};

// What the flavours share: the headers and the video geometry of the PSM.
class CPSPackagingBase : public IPSPackaging {
public:
    enum : uint32_t { maxPesPayload = 61440 };

protected:
    // 14 bytes (16 with two stuffing bytes).
    static void putPackHeader(std::vector<uint8_t>& output, uint64_t scr, const uint8_t muxRate[3], int stuffing);
    static void putSystemHeader(std::vector<uint8_t>& output);
    // 36 bytes, its CRC computed.
    void putStreamMap(std::vector<uint8_t>& output, uint8_t videoType, uint8_t audioType) const;
    // A PES header: flags 0x80 PTS, 0xC0 PTS and DTS, 0x00 none; stuffing
    // 0xFF bytes inside the header.
    static void putPes(std::vector<uint8_t>& output, uint8_t streamId, int flags, uint64_t pts, uint64_t dts,
        const uint8_t* payload, size_t length, int stuffing = 0);
    void takeGeometry(const StreamParser::SP_FRAME_INFO& frame);
    uint32_t ticksPerFrame() const { return 90000 / static_cast<uint32_t>(m_frameRate); }

    int32_t m_frameRate = 25;
    int32_t m_width = 352;
    int32_t m_height = 288;
    int32_t m_encodeType = 0;
};

class CStdPSPackaging : public CPSPackagingBase {
public:
    int packKeyFrame(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;
    int packFrame(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;
    int packAudio(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;

private:
    void packVideo(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame);

    uint32_t m_scr = 0;
    uint32_t m_pts = 3600;
    uint32_t m_dts = 0;
    bool m_firstPes = true;
    CTimedMpegAudio m_sound;
};

class CGDPSPackaging : public CPSPackagingBase {
public:
    int packKeyFrame(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;
    int packFrame(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;
    int packAudio(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;

private:
    void packVideo(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame);

    uint32_t m_scr = 0;
    uint32_t m_pts = 60000;
    uint32_t m_audioPts = 60000;
};

class CGAYSPackaging : public CPSPackagingBase {
public:
    int packKeyFrame(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;
    int packFrame(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;
    int packAudio(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame) override;

private:
    void packVideo(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO& frame, bool key);
    uint8_t audioType() const;

    bool m_firstVideo = true;
    bool m_audioSeen = false;
    int32_t m_audioEncodeType = 0;
    int64_t m_clockMs = 0;
    int64_t m_lastMs = 0;
    // SCR and PTS, 33 bits.
    uint64_t m_time = 0;
    std::unique_ptr<CAudioToG711A> m_alaw;
};

class CConvToPS : public CMuxStreamConv {
public:
    enum { convType = 1 };

    // 1 and 16: the standard flavour; 4: GD; 5: DOZO.
    explicit CConvToPS(int type);

    int pack(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO* frame) override;
    int getConvType() const override { return convType; }

private:
    int m_type;
    std::unique_ptr<IPSPackaging> m_packaging;
    bool m_keySeen = false;
};

} // namespace StreamConvertor
} // namespace Orvik
