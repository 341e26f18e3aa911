// The private recording format of Hik devices (type 144): an optional
// 40-byte file header, then groups of a 48-byte header and a counted run
// of 20-byte-headed blocks. Nothing carries a sync word: groups and blocks
// are found by the plausibility of their fields, and a group is handed on
// only once all the blocks it announces are buffered, or at the end. Driven by one thread
// at a time, its owner's.
#pragma once

#include <cstdint>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class CHikPrivateStream : public CStreamParseBase, public CFrameHelper {
public:
    enum { fileHeader = 40, groupHeader = 48, blockHeader = 20 };

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_HIK_PRIVATE; }
    // Hands on the last group, whose blocks wait for the room of a group
    // header behind them while more may come.
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;
    bool IsFrameStart(uint32_t window) override { return window == 0x01000000; }
    // One block at start.
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t) override { return true; }
    // Describes the picture block (optionally behind a group header) that
    // frame and frame_length give; 6 when it is none.
    virtual int32_t ParseFrame(void* context, SP_FRAME_INFO* frame);

private:
    // False: the header is not all buffered yet.
    bool readFileHeader(CLogicData* input, int start, uint32_t magic);
    // The end of the group's blocks from first on, or -1 when they are not
    // all buffered yet; with emit, hands each picture and sound block on.
    int walkGroup(CLogicData* input, int first, bool emit);

    uint8_t m_oldHeader[fileHeader] = {};
    uint8_t m_newHeader[fileHeader] = {};
    uint8_t m_group[groupHeader] = {};
    // The room behind a block that the group test asks for.
    int m_lookahead = groupHeader - blockHeader;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    int32_t m_videoEncode = SP_VIDEO_MAKER;
    int32_t m_audioEncode = 0;
    int32_t m_channels = 0;
    int32_t m_bits = 0;
    int32_t m_sampleRate = 0;
    int32_t m_audioBitRate = 0;
};

// Files of the format are its stream written to disk.
using CHikPrivateFile = CBlockFile<CHikPrivateStream>;

} // namespace StreamParser
} // namespace Orvik
