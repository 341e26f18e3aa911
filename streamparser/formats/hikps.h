// The program-stream dialect of Hik recorders (type 145): an optional
// 40-byte "IMKH" media header, then packs that CMPEG2PSDemux turns into
// frames. The demultiplexer keeps its own remainder, so nothing stays in
// the analyzer's input; ParseEnd hands on the frame held back. Containers
// and file readers that store such frames one by one have each described
// whole (ParseFrame, ParseIndexFrame). Driven by one thread at a time, its
// owner's.
#pragma once

#include <cstdint>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/formats/pes.h"

namespace Orvik {
namespace StreamParser {

class CHikPsStream : public CStreamParseBase, public CMPEG2PSDemuxSink {
public:
    // Pieces this large always fit behind what the demultiplexer keeps
    // (at most one packet of 64 KiB), so its answer is never an overflow.
    // In pieces: handed whole, an input past its 10 MiB buffer would be dropped.
    enum { inputPiece = 0x100000 };

    CHikPsStream();

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_HIK_PS; }
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t) override { return true; }
    bool ParseHeader(CLogicData*, int, SP_FRAME_INFO*) override { return true; }
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t) override { return true; }

    // One stored frame (pack header, map, PES packets) becomes one frame
    // made of all its payloads, handed to callback; 6 for a null record or
    // bytes.
    virtual int32_t ParseFrame(SP_FRAME_INFO* frame, IFrameCallBack* callback);
    // The same for a file reader's index entry: the frame found goes to
    // callback's OnIndex with the entry's index record, its frame pointer
    // and length those of the stored frame, its body the payloads.
    virtual int32_t ParseIndexFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame, IIndexCallBack* callback);
    // Both callbacks stay set until replaced, so a frame can reach both.
    void OnDemuxFrame(const SP_FRAME_INFO* frame) override;

private:
    bool m_headerSearched = false;
    IIndexCallBack* m_indexCallback = nullptr;
    CSPDataList m_dataList;
    CMPEG2PSDemux m_demux;
    int32_t m_videoFrames = 1;
    int32_t m_audioFrames = 1;
    SP_INDEX_INFO m_savedIndex = {};
    SP_FRAME_INFO m_savedFrame = {};
};

} // namespace StreamParser
} // namespace Orvik
