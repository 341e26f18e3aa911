// The RTP reassembler of one track: checks each packet's header, follows
// sequence numbers, SSRC, time stamps and the marker bit, collects the
// payloads of one frame in a node list and has the codec's assembler turn
// them into the frame. Transport-stream payloads go through the TS
// demultiplexer, whose frames are queued one by one.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "streamsvr/media/streamparser/RtpAssemblers.h"
#include "streamsvr/media/streamparser/RtpPacketList.h"
#include "streamsvr/media/streamparser/Ts2Frame.h"

namespace Orvik {
namespace StreamSvr {

// Told of stream events on the reassembler's thread.
class IRtpNotify {
public:
    virtual ~IRtpNotify() = default;
    virtual void onSsrcChange(uint32_t oldSsrc, uint32_t newSsrc) = 0;
    virtual void onPacketLoss(uint16_t lastSequence, uint16_t newSequence) = 0;
};

// Used by the one thread of its decoder.
class CRtp2Frame {
public:
    enum {
        putError = -1,
        putAbsorbed = 0,
        putFrameWithPacket = 1,   // the frame is complete and holds this packet
        putFrameBeforePacket = 2, // the frame is complete; this packet begins the next one: feed it again
        putParameters = 3,        // only parameter sets or other non-picture units so far
    };
    // Special video frame types of the private frame (sub kind 1).
    enum { frameTypeSpecialKey = 1, frameTypeSpecialP = 2 };

    CRtp2Frame();
    ~CRtp2Frame();
    CRtp2Frame(const CRtp2Frame&) = delete;
    CRtp2Frame& operator=(const CRtp2Frame&) = delete;

    // A leading 4-byte interleave header is skipped.
    int PutPacket(const uint8_t* packet, int length);

    // A rate of 0 keeps the current one. For audio (encode types above 10)
    // a nonzero clock rate times the frames; without one the sample rate does.
    // Encode type 4 creates the TS demultiplexer.
    void configure(int encodeType, int payloadType, uint32_t sampleRate, int channels, uint32_t clockRate);
    // AAC: the bits of the AU header fields; -1 (nothing changed) for
    // lengths the payload format cannot have.
    int setAacHeaderLengths(int sizeLength, int indexLength, int indexDeltaLength);
    // MPEG-4 configuration, 1 to 1023 bytes; -1 otherwise.
    int setParameterBytes(const uint8_t* bytes, int length);
    // H.264 parameter sets, put in front of key frames that come without.
    void setParameterSets(const uint8_t* sps, int spsLength, const uint8_t* pps, int ppsLength);
    void setNotify(IRtpNotify* notify) { m_notify = notify; }
    void setDropOnLoss(bool drop) { m_dropOnLoss = drop; }

    // The assembled frame (for TS the first queued one, for AAC the access
    // unit at the cursor).
    int getFrameSize() const;
    int copyFrame(uint8_t* destination) const;
    // TS: drops the first queued frame; AAC: moves to the next access unit;
    // true when another frame follows.
    bool nextFrame();
    // A frame-type letter of the media frame, or a special video type.
    int getFrameKind() const;
    void clear();
    // Drops the frame under assembly and the rest of it, up to its marker or a new time stamp.
    void discardFrame();
    // Packets collected for the frame under assembly.
    int getPacketsInFrame() const { return m_packetsInFrame; }

    int getEncodeType() const { return m_encodeType; }
    // Milliseconds of media time since the first packet, on the track's
    // clock; for AAC that of the access unit at the cursor.
    uint64_t getElapsedTime() const;
    // NTP seconds from the 0xABAC extension; 0 when none was seen.
    uint64_t getAbsoluteTime() const { return m_absoluteTime; }
    uint32_t getLastSsrc() const { return m_lastSsrc; }
    uint16_t getLastSequence() const { return m_lastSequence; }
    // Width and height of the last key frame that gave them.
    uint16_t getWidth() const;
    uint16_t getHeight() const;
    // TS only: 0 for an interlaced picture.
    int getProgressive() const;
    const RtpMpaInfo& getMpaInfo() const { return m_mpaInfo; }
    uint8_t getAssistSubKind() const { return m_assistSubKind; }
    // The VXAV codec code of the TS stream; -1 for another kind.
    int getTsCodec() const;
    // Gaps since the last call (zeroed by it) and since creation.
    void getGapCounters(int32_t& sinceRead, int32_t& total);

private:
    struct TsFrame {
        std::vector<uint8_t> bytes;
        int type;
        int kind;
        uint16_t width;
        uint16_t height;
        int progressive;
    };

    bool canBeginFrame(const uint8_t* payload, int payloadLength) const;
    void appendPacket(const uint8_t* packet, int length, int headerLength);
    // The assembler's answer for the nodes collected.
    int makeFrame(bool marker);
    // The assembler of an encode type, by its place in the table of the
    // source; null for a type none takes.
    typedef int (CRtp2Frame::*Assembler)(RtpPacketNode* first, int count);
    static Assembler assemblerOf(int encodeType);
    int assembleH264(RtpPacketNode* first, int count);
    int assembleMpeg4(RtpPacketNode* first, int count);
    int assembleJpeg(RtpPacketNode* first, int count);
    int assembleAssistFrame(RtpPacketNode* first, int count);
    int assembleH265(RtpPacketNode* first, int count);
    int assembleMpa(RtpPacketNode* first, int count);
    int assembleAac(RtpPacketNode* first, int count);
    int assemblePlain(RtpPacketNode* first, int count);
    // Every TS packet of the collected payloads to the demultiplexer; its
    // frames are queued.
    int feedTs(bool marker);
    void queueTsFrame();
    void clearNodes();
    bool hasAacUnit() const { return m_aacCursor < m_aacUnits.size(); }

    int32_t m_encodeType;
    int32_t m_payloadType;
    uint32_t m_sampleRate;
    uint32_t m_audioClock; // 0: the sample rate
    int32_t m_channels;
    CRtpPacketList m_list;
    RtpPacketNode* m_writeNode;
    int32_t m_packetsInFrame;
    int64_t m_elapsedTicks; // summed in clock ticks so that no rounding adds up
    uint64_t m_absoluteTime;
    uint32_t m_lastTimestamp;
    uint32_t m_lastSsrc;
    uint16_t m_lastSequence;
    uint64_t m_packetsAccepted;
    RtpCodecInfo m_codecInfo;
    RtpMpaInfo m_mpaInfo;
    IRtpNotify* m_notify;
    bool m_dropOnLoss;
    bool m_lossInFrame;
    std::unique_ptr<CTs2Frame> m_demux;
    std::deque<TsFrame> m_tsFrames;
    RtpAacFormat m_aacFormat; // its header lengths; rate and channels are the track's
    // Each access unit of the assembled packets is a frame of its own.
    std::vector<RtpAacUnit> m_aacUnits;
    size_t m_aacCursor;
    uint8_t m_assistSubKind;
    int32_t m_gapsSinceRead;
    int32_t m_gapsTotal;
    bool m_sharedDecided;
    bool m_sharedSequence;
    bool m_foreignPending;
    int32_t m_foreignSequence;
    uint32_t m_clockRate;
    bool m_quiet;
    uint16_t m_extensionFrameType;
    // The rest of a frame that was cut is dropped until its marker or a new time stamp.
    bool m_discarding;
    // AAC: a gap came before or inside the frame under assembly. A unit of
    // fragments may then miss one (its start, say), which no assembly makes
    // whole: it is dropped as part of the loss, not taken for a damaged stream.
    bool m_aacAfterGap;
};

} // namespace StreamSvr
} // namespace Orvik
