// The program-stream dialect of Hik recorders (type 145): an optional
// 40-byte "IMKH" media header, then packs that CMPEG2PSDemux turns into
// frames. The demultiplexer keeps its own remainder, so nothing stays in
// the analyzer's input; ParseEnd hands on the frame held back. Driven by
// one thread at a time, its handle's.
#pragma once

#include <cstdint>

#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/formats/pes.h"

namespace Orvik {
namespace StreamParser {

class CHikPsStream : public CStreamParseBase, public CMPEG2PSDemuxSink {
public:
    // Pieces this large always fit behind what the demultiplexer keeps
    // (at most one packet of 64 KiB).
    enum { inputPiece = 0x100000 };

    CHikPsStream();

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_HIK_PS; }
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t) override { return true; }
    bool ParseHeader(CLogicData*, int, SP_FRAME_INFO*) override { return true; }
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t) override { return true; }

    void OnDemuxFrame(const SP_FRAME_INFO* frame) override;

private:
    bool m_headerSearched = false;
    CSPDataList m_dataList;
    CMPEG2PSDemux m_demux;
    int32_t m_videoFrames = 1;
    int32_t m_audioFrames = 1;
};

} // namespace StreamParser
} // namespace Orvik
