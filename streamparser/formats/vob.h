// DVD video objects (type 28): packs of exactly 2048 bytes, MPEG-2 video cut
// into pictures by an embedded raw MPEG-2 demultiplexer, MPEG audio one
// record per packet. A pack of another length is skipped up to the next
// pack start code. ParseEnd cuts the last pack and hands on the last
// picture. Driven by one thread at a time, its handle's.
#pragma once

#include <cstdint>

#include "streamparser/core/LogicData.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/formats/raw_mpeg2.h"

namespace Orvik {
namespace StreamParser {

class CVOBStream : public CStreamParseBase, public IFrameCallBack {
public:
    enum { packBytes = 2048 };

    CVOBStream();

    int32_t GetStreamType() override { return SP_STREAM_VOB; }
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t window) override { return window == 0x000001BA; }
    void OnFrame(SP_FRAME_INFO* frame) override;
    void OnBegin() override;

    // Packs (stream type 28) and pictures of the embedded demultiplexer
    // (25); 6 for a null record.
    int32_t OnFrame(const SP_FRAME_INFO* frame) override;
    // Drops what is kept; 0.
    int32_t Reset();

private:
    void readPack(const uint8_t* pack, SP_FRAME_INFO* frame);

    int32_t m_audioFrames = 1;
    uint32_t m_lastVideoPts = 0;
    int m_resume = 0;
    CSPDataList m_dataList;
    CLogicData m_video;
    CRawMPEG2Stream m_mpeg2;
    // Within ParseEnd: the input's end ends the last pack.
    bool m_flushing = false;
};

} // namespace StreamParser
} // namespace Orvik
