// Kaer recorder streams (type 148): packets of a 12-byte header and a
// payload that starts 00 00 00 01; consecutive packets with one frame
// number form a frame, handed on when the next frame's first packet is
// read. Video is H.264, sound A-law. Driven by one thread at a time, its
// handle's.
#pragma once

#include <cstdint>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/H264ESParser.h"

namespace Orvik {
namespace StreamParser {

class CKaerStream : public CStreamParseBase, public CFrameHelper {
public:
    enum { headBytes = 16, maxFrameBytes = 16 * 1024 * 1024 };

    CKaerStream();

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_KAER; }
    bool IsFrameStart(uint32_t) override { return false; }
    // The frame collected from its first packet at start.
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t) override { return false; }

private:
    void append(CLogicData* input, int at, int payload, uint8_t kind);
    void estimateRate(const uint8_t* head);

    CSPBuffer m_packets;
    CSPBuffer m_data;
    CSPDataList m_dataList;
    CH264ESParser m_parser;
    uint8_t m_previousVideo[headBytes] = {};
    int32_t m_tickSum = 0;
    int32_t m_tickFrames = 0;
    int32_t m_rate = 0;
};

// The reader of Kaer files. A re-read frame is laid out as the stream
// hands it on: the frame's packets, then their data. Index thread;
// ReadFrame on the caller's (serialised by the file analyzer).
class CKaerFile : public CFileParseBase {
public:
    CKaerFile();

    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;

private:
    void assemble(const uint8_t* bytes, int length, bool audio);

    CSPBuffer m_assembly;
};

} // namespace StreamParser
} // namespace Orvik
