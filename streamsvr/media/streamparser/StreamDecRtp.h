// The decoder of one track's RTP packets: keeps the packets of the frame
// under assembly, has the reassembler put the frame together and hands it
// out as a raw frame, a VXAV frame or the frame's packets unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamsvr/media/streamparser/Rtp2Frame.h"
#include "streamsvr/media/streamparser/StreamDec.h"
#include "streamsvr/media/streamparser/StreamEnc.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

namespace Orvik {
namespace StreamSvr {

// The track record from the session description.
struct RtpDecodeParam {
    enum { audioTrackCapacity = 8 };

    int32_t encodeType;
    uint8_t payloadType;
    uint8_t channel;
    uint8_t codec; // VXAV codec code; replaced for TS payloads
    // Video: the configured frame rate; audio: the number of audio tracks.
    uint8_t frameRateOrAudioTracks;
    uint8_t audioIndex;
    // (channel count, VXAV sample-rate code) of each audio track.
    uint8_t audioPairs[audioTrackCapacity][2];
    uint32_t clockRate; // 0 keeps the current one
    const uint8_t* parameter1; // H.264 SPS, MPEG-4 configuration
    uint16_t parameterLength1;
    const uint8_t* parameter2; // H.264 PPS
    uint16_t parameterLength2;
    uint8_t dropOnLoss;
    int32_t skipDataCheck;
    // AAC: bits of the AU header fields (fmtp sizelength, indexlength,
    // indexdeltalength); a size length of 0 keeps AAC-hbr's 13, 3 and 3.
    uint8_t aacSizeLength;
    uint8_t aacIndexLength;
    uint8_t aacIndexDeltaLength;
};

struct RtpDecodeStatis {
    float bitRate;
    float frameRate;
    uint32_t lastSsrc;
    int32_t gapsSinceRead;
    int32_t gapsTotal;
    uint16_t lastSequence;
};

class CStreamDecRtp;

// Every loss leaves a gap in the output frames' sequence numbers.
class CStreamDecRtpNotify : public IRtpNotify {
public:
    explicit CStreamDecRtpNotify(CStreamDecRtp& owner) : m_owner(owner) {}
    void onSsrcChange(uint32_t oldSsrc, uint32_t newSsrc) override;
    void onPacketLoss(uint16_t lastSequence, uint16_t newSequence) override;

private:
    CStreamDecRtp& m_owner;
};

// Used by one thread at a time: the transformat of its track.
class CStreamDecRtp : public CStreamDec {
public:
    enum {
        inputNoReassembler = 2,
        inputError = 4, // the decoder was reset
        // The memory one frame's packets hold at most: their blocks, and per
        // packet a node of the reassembler and what the frame records and
        // the allocator take beside the bytes (about 700 bytes, measured).
        // A bound of 1024 packets threw away every key frame of more (a 4K key frame of 1.5 MB has over 1000).
        maxFrameBytes = 16 << 20,
        packetOverhead = sizeof(RtpPacketNode) + 768,
    };

    enum { paramInvalid = -1 };
    // Source RTP; destination RTP, raw frame or private frame.
    CStreamDecRtp(int src, int dst);
    ~CStreamDecRtp() override;

    int Input(CMediaFrame& frame) override;
    CMediaFrame Output() override;
    void Reset() override;
    int SetParam(RtpDecodeParam& param) override;
    using CStreamParser::SetParam;
    // Answers 0 with the output's bit rate and frame rate.
    int GetStatis(float& bitRate, float& frameRate) override;
    int GetStatis(RtpDecodeStatis& statis);
    void PrintInfo() override;

private:
    friend class CStreamDecRtpNotify;

    // The packet's bytes through the reassembler; several interleaved
    // packets in one buffer are fed one by one.
    int feed(const CMediaFrame& frame);
    static size_t heldBytes(const CMediaFrame& packet);
    CMediaFrame make_orvik_frame(int payloadLength);
    // Type, times, sequence and channel of an output frame.
    void setFrameInfo(CMediaFrame& out, const uint8_t* frame, int length, double seconds);
    // After the frame was handed out: back to collecting, with the held-back
    // packet fed again.
    void finishFrame();

    int32_t m_dstType;
    CStreamDecRtpNotify m_notify;
    std::unique_ptr<CRtp2Frame> m_rtp;
    std::vector<CMediaFrame> m_store;
    size_t m_storedBytes; // held, by heldBytes
    bool m_storeHasExternal;
    int32_t m_lastState;
    int32_t m_outputCursor;
    CVxavFrameBuilder m_builder;
    RtpDecodeParam m_param;
    uint32_t m_sequence;
    StreamStatis m_statis;
    uint64_t m_privateTime;
    uint16_t m_lastPrivateStamp;
    bool m_privateTimeSet;
};

} // namespace StreamSvr
} // namespace Orvik
