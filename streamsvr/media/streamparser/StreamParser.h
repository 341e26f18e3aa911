// The base of the per-track converters that transformats drive: feed a frame
// or packet, take the outputs one by one, parameter records and statistics.
// Every operation a subclass leaves alone logs that it is not supported.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

// Keeps a process-wide set of the live objects of T, under its own lock.
template <typename T>
class CObjectCount {
public:
    CObjectCount()
    {
        std::lock_guard<std::mutex> guard(lock());
        objects().insert(this);
    }
    CObjectCount(const CObjectCount&) : CObjectCount() {}
    CObjectCount& operator=(const CObjectCount&) { return *this; }
    ~CObjectCount()
    {
        std::lock_guard<std::mutex> guard(lock());
        objects().erase(this);
    }

    static size_t liveCount()
    {
        std::lock_guard<std::mutex> guard(lock());
        return objects().size();
    }

private:
    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<const CObjectCount*>& objects()
    {
        static std::set<const CObjectCount*> set;
        return set;
    }
};

// The RTP depacketizer's stream record comes with the RTP decoder.
struct RtpDecodeParam;

struct InterleaveParam {
    int32_t interleave; // nonzero: each output packet gets a 4-byte interleave header
    uint8_t magic;
    uint8_t channel;
    int32_t allAtOnce; // nonzero: all packets of a frame in one output frame
};

struct RtpPackParam {
    enum {
        flagExtension = 1,    // header extension supplied in extension
        flagWholeFrame = 2,   // the whole private frame, header included, is the payload
    };
    int32_t encodeType;
    uint8_t payloadType;
    uint16_t firstSequence;
    uint32_t firstTimestamp;
    uint32_t ssrc;
    uint32_t clockRate;
    uint32_t flags;
    const uint8_t* extension; // 16 bytes
};

struct TsPackParam {
    int32_t videoEncodeType;
    int32_t audioEncodeType;
    int32_t packetsPerOutput;
    // The AAC track's AudioSpecificConfig, for frames that come without an
    // ADTS header: object type (0 when unknown), sampling-frequency index and
    // channel configuration.
    int32_t aacObjectType;
    int32_t aacRateIndex;
    int32_t aacChannels;
};

struct PsPackParam {
    int32_t videoEncodeType;
    int32_t audioEncodeType;
    int32_t pesPayloadSize;
    int32_t bitRate;
};

// Used by one thread at a time: the transformat of its track.
class CStreamParser : public CObjectCount<CStreamParser> {
public:
    enum { inputOutputReady = 1000 };

    virtual ~CStreamParser() = default;

    virtual void Print(CStreamParser& parser);
    // 1000 output ready, 0 consumed without output, other values failure.
    virtual int Input(CMediaFrame& frame);
    // An invalid frame when nothing (more) is ready.
    virtual CMediaFrame Output();
    virtual void Reset();
    virtual int SetParam(RtpDecodeParam& param);
    virtual int SetParam(PsPackParam& param);
    virtual int SetParam(TsPackParam& param);
    virtual int SetParam(RtpPackParam& param);
    virtual int SetParam(InterleaveParam& param);
    virtual int GetParam(RtpPackParam& param);
    // Bit rate, then frame rate.
    virtual int GetStatis(float& bitRate, float& frameRate);
    virtual void PrintInfo();

    // Decoders for sources RTP and TS, encoders for "Frame Auto"; null otherwise.
    static CStreamParser* New(int src, int dst);
};

// Shares one parser; deletes it with the last holder. The count is a plain
// integer: holders of one parser stay under their owner's lock.
class CStreamParserPtr {
public:
    explicit CStreamParserPtr(CStreamParser* parser = nullptr);
    CStreamParserPtr(const CStreamParserPtr& other);
    CStreamParserPtr& operator=(const CStreamParserPtr& other);
    ~CStreamParserPtr();

    CStreamParser* get() const { return m_parser; }
    CStreamParser* operator->() const { return m_parser; }

private:
    void drop();

    CStreamParser* m_parser;
    int* m_count;
};

CStreamParserPtr createPtr(int src, int dst);

} // namespace StreamSvr
} // namespace Orvik
