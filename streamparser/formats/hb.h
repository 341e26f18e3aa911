// The block sub-format of the maker's old frame format (type 5): MPEG-4
// video cut into numbered 1040-byte blocks (00 00 01 F2) and sound packets
// with 16-byte headers (00 00 01 F0). The blocks' data is joined and read
// again as raw MPEG-4, whose frames go out with the blocks' picture fields;
// after a gap in the numbering, output resumes at the next I frame. Driven
// by one thread at a time, its owner's.
#pragma once

#include <cstdint>

#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/formats/raw_mpeg4.h"

namespace Orvik {
namespace StreamParser {

class CHBStream : public CStreamParseBase {
public:
    enum { blockBytes = 1040, blockHeader = 16 };

    CHBStream();

    int32_t GetStreamType() override { return 5; }
    int32_t Init() override;
    // Hands on the last picture the joined data holds.
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;
    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;
    void OnFrame(SP_FRAME_INFO* frame) override;
    void OnBegin() override { m_dataList.Clear(); }
    int32_t Reset();

private:
    // Receives the inner demultiplexer's frames.
    class CInner : public IFrameCallBack {
    public:
        explicit CInner(CHBStream* owner)
            : m_owner(owner)
        {
        }
        int32_t OnFrame(const SP_FRAME_INFO* frame) override;

    private:
        CHBStream* m_owner;
    };

    enum { waiting = 0, seeking = 1, feeding = 2 };

    void onInnerFrame(const SP_FRAME_INFO* frame);

    int32_t m_lastBlock = 0;
    SP_FRAME_INFO m_lastVideo = {};
    int m_feed = feeding;
    CLogicData m_blocks;
    CRawMPEG4StreamEx m_inner;
    CInner m_innerCallback;
    CSPDataList m_dataList;
    int32_t m_audioCount = 0;
};

} // namespace StreamParser
} // namespace Orvik
