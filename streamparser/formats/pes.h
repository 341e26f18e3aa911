// MPEG-2 PES packets: the helpers the transport- and program-stream
// demultiplexers share, and CMPEG2PSDemux, the program-stream dialect that
// Hik recorders write (private descriptors in the stream map, frame flags in
// the last PES header byte). CMPEG2PSDemux is driven by one thread at a
// time, its owner's.
#pragma once

#include <cstdint>
#include <memory>

#include "streamparser/core/FrameInfo.h"

namespace Orvik {
namespace StreamParser {

struct PesPayload {
    const uint8_t* data;
    int32_t length;
};

// The payload behind the PES header at pes; the packet's total length.
int32_t GetPesPayload(const uint8_t* pes, int32_t available, PesPayload* out);
// With hasHeader 1, the data past the PES header; otherwise unchanged.
PesPayload SkipPesHeader(const uint8_t* data, int32_t length, int32_t hasHeader);
// The low 32 bits of the PTS; -1 when the packet has none.
int32_t GetPesPts(const uint8_t* pes);
// 90000 / the PTS step from *last (0: none yet); -1 without a step.
int32_t CalcFrameRateByPts(const uint8_t* pes, uint32_t* last);

// The context the packets of one frame build up.
struct PsPacketInfo {
    uint32_t kind;
    uint32_t timestamp;
    uint32_t mapSeen;
    uint32_t videoStreamType;
    uint32_t audioStreamType;
    int32_t frameNumber;
    uint32_t width;
    uint32_t height;
    uint32_t interlace;
    uint32_t bFrameCount;
    uint32_t frameInterval;
    int32_t crop;
    uint32_t displayWidth;
    uint32_t displayHeight;
    uint32_t sampleRate;
    uint32_t bitRate;
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t millisecond;
};

class CMPEG2PSDemuxSink {
public:
    virtual ~CMPEG2PSDemuxSink() = default;
    // The record's pointers stay valid until the next InputData or Flush.
    virtual void OnDemuxFrame(const SP_FRAME_INFO* frame) = 0;
};

class CMPEG2PSDemux {
public:
    enum {
        inputBytes = 0xA00000,
        // A payload starts with this much room and grows up to the road's
        // frame bound; 4K I frames pass 512 KiB.
        initialPayloadBytes = 0x80000,
        maxPayloadBytes = 16 * 1024 * 1024,
    };
    enum : uint32_t {
        errArgument = 0x80000003,
        errOverflow = 0x80000005,
        errMemory = 0x80000006,
    };
    enum { kindB = 0, kindP = 1, kindI = 3, kindAudio = 4, kindData = 5 };

    CMPEG2PSDemux();
    virtual ~CMPEG2PSDemux();
    CMPEG2PSDemux(const CMPEG2PSDemux&) = delete;
    CMPEG2PSDemux& operator=(const CMPEG2PSDemux&) = delete;

    uint32_t Init();
    uint32_t Release();
    uint32_t SetOwner(CMPEG2PSDemuxSink* owner);
    uint32_t SetMediaHeader(const uint8_t* header);
    uint32_t Reset();
    uint32_t InputData(uint32_t wholeFrame, const uint8_t* data, uint32_t length);
    // The end of the stream: the held-back frame, or the one being
    // assembled, goes to the sink.
    uint32_t Flush();

private:
    int32_t parsePacket(const uint8_t* p, uint32_t available);
    int32_t parsePackHeader(const uint8_t* p, uint32_t available);
    int32_t parseStreamMap(const uint8_t* p, uint32_t available);
    int32_t parsePes(const uint8_t* p, uint32_t available);
    bool parseDescriptors(const uint8_t* p, uint32_t length);
    void resync();
    void appendPayload(const uint8_t* data, uint32_t length);
    void advanceClock();
    void emit(const PsPacketInfo& context);

    CMPEG2PSDemuxSink* m_owner = nullptr;
    SP_FRAME_INFO m_frame;
    std::unique_ptr<uint8_t[]> m_input;
    uint32_t m_position = 0;
    uint32_t m_fill = 0;
    std::unique_ptr<uint8_t[]> m_payload;
    uint32_t m_payloadCapacity = 0;
    uint32_t m_payloadLength = 0;
    PsPacketInfo m_current;
    PsPacketInfo m_pending;
    uint8_t m_hasPending = 0;
    int32_t m_bCounter = 0;
    uint32_t m_lastReference = 0;
    uint8_t m_mediaHeader[40];
    uint32_t m_wholeFrame = 0;
};

} // namespace StreamParser
} // namespace Orvik
