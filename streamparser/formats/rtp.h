// RTP packets to frames, one packet per parse call. The caller names the
// payload types and codecs beforehand (the parameters of SP_RTP_PARAM);
// one container per medium gathers the payloads: video up to the marker bit
// or a change of time stamp, H.264 fragmentation and aggregation units
// rebuilt as Annex B, audio one frame per packet (AAC behind an ADTS
// header). A frame that grows past 16 MiB is dropped. Driven by one thread
// at a time, its handle's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"

namespace Orvik {
namespace StreamParser {

class CRTPMediaContainer {
public:
    // A frame is dropped when it would grow past this many bytes.
    enum { maxFrameBytes = 16 * 1024 * 1024 };

    virtual void InputPacket(const uint8_t* packet, int32_t length);
    virtual bool OutputAudioFrame(int32_t sampleRate, int32_t channels);
    virtual bool OutputFrame();
    virtual void SetChannels(int32_t channels);
    virtual int32_t GetChannels();
    virtual ~CRTPMediaContainer();

    bool ParseRtpHeader(const uint8_t* packet, int32_t length);
    void FreeBuffer();
    // Bytes of a frame not yet handed on; the time stamp they carry.
    bool HasPending() const;
    uint32_t LastTimestamp() const { return m_timestamp; }
    // Flags a gap when the sequence number does not follow the last one.
    void NoteSequence(uint32_t sequence);
    // Frames handed on for the last packet stay readable until the next.
    void ReleaseHandedOn() { m_handedOn.clear(); }

    bool m_perPacket = false;
    IFrameCallBack* m_callback = nullptr;
    int32_t m_sampleRate = 0;
    int32_t m_channelCount = 0;
    int32_t m_channelId = 0;
    int32_t m_deinterlace = 0;
    int32_t m_frameRate = 0;
    bool m_discard = false;

protected:
    // Step shared by every InputPacket: the header, a new buffer when a
    // frame was handed on. False: the packet is not used.
    bool startPacket(const uint8_t* packet, int32_t length);
    const uint8_t* payload(const uint8_t* packet) const { return packet + m_payloadOffset; }
    void append(const uint8_t* bytes, int32_t n);
    // Counts the frame; false when it is to be dropped (the gap flag or an
    // overflow), which also forgets both.
    bool endFrame();
    // The record of the buffered frame with the fields every container sets.
    void startRecord(SP_FRAME_INFO* frame, int32_t frameType);

    std::unique_ptr<CSPBuffer> m_buffer;
    std::vector<std::unique_ptr<CSPBuffer>> m_handedOn;
    int32_t m_extensionLength = 0;
    int32_t m_padding = 0;
    int32_t m_payloadOffset = 0;
    int32_t m_payloadLength = 0;
    uint32_t m_sequence = 0;
    uint32_t m_previousSequence = 0;
    bool m_gap = false;
    bool m_overflow = false;
    int32_t m_frameCount = 0;
    uint32_t m_timestamp = 0;
    bool m_newFrame = true;
};

class CRTPVideoMpeg4Container : public CRTPMediaContainer {
public:
    CRTPVideoMpeg4Container() { m_newFrame = false; }
    bool OutputFrame() override;

private:
    CMPEG4ESParser m_parser;
};

class CRTPVideoH264Container : public CRTPMediaContainer {
public:
    void InputPacket(const uint8_t* packet, int32_t length) override;
    bool OutputFrame() override;

private:
    void appendNal(const uint8_t* nal, int32_t length);

    CH264ESParser m_parser;
    uint32_t m_firstTimestamp = 0;
    bool m_hasSlice = false;
};

class CRTPVideoJpegContainer : public CRTPMediaContainer {
public:
    CRTPVideoJpegContainer() { m_newFrame = false; }
    bool OutputFrame() override;
};

class CRTPAudioContainer : public CRTPMediaContainer {
public:
    explicit CRTPAudioContainer(int32_t encodeType);
    void InputPacket(const uint8_t* packet, int32_t length) override;
    bool OutputAudioFrame(int32_t sampleRate, int32_t channels) override;
    void SetChannels(int32_t channels) override { m_channels = channels; }
    int32_t GetChannels() override { return m_channels; }

private:
    uint32_t m_firstTimestamp = 0;
    int32_t m_encodeType;
    int32_t m_channels = 0;
};

class CRTPOthersContainer : public CRTPMediaContainer {
public:
    bool OutputFrame() override;
};

// The ADTS sampling frequency index of a rate; 11 (8000) for a rate the
// table does not hold.
int AdtsRateIndex(int32_t sampleRate);

class CRTPStream : public CStreamParseBase, public IFrameCallBack {
public:
    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_RTP; }
    bool GetParam(const char* name, int64_t* value) override;
    bool SetParam(const char* name, int64_t value) override;

    bool IsFrameStart(uint32_t) override { return true; }
    bool ParseHeader(CLogicData*, int, SP_FRAME_INFO*) override { return true; }
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t) override { return true; }
    using CStreamParseBase::OnFrame;
    int32_t OnFrame(const SP_FRAME_INFO*) override { return 0; }

private:
    // The container of an encode type; null when it cannot be allocated.
    std::unique_ptr<CRTPMediaContainer> makeContainer(int32_t encodeType);

    std::unique_ptr<CRTPMediaContainer> m_audio;
    std::unique_ptr<CRTPMediaContainer> m_video;
    int32_t m_payloadType = 0;
    int32_t m_encodeType = 0;
    int32_t m_audioPayloadType = 0;
    int32_t m_audioEncodeType = 0;
    int32_t m_audioSample = 0;
    int32_t m_audioChannels = 0;
};

} // namespace StreamParser
} // namespace Orvik
