// Bare MPEG-4 Visual with the maker's audio packets (00 00 01 F0, codec,
// rate index, little-endian payload length) mixed in: a video frame runs
// from a sequence, object or VOP start code over one VOP up to the next such
// start code or audio packet. The Ex form is the embedded one with 16-byte
// audio headers. ParseEnd hands the rest on as the last frame. Driven by one
// thread at a time, its owner's.
#pragma once

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/MPEG4ESParser.h"

namespace Orvik {
namespace StreamParser {

class CRawMPEG4Stream : public CStreamParseBase, public CFrameHelper {
public:
    int32_t GetStreamType() override { return SP_STREAM_RAW_MPEG4; }
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;
    // A packet without a sync word behind it is skipped by its 4 bytes.
    bool Resync(CLogicData* input, int start, SP_FRAME_INFO* frame) override;

protected:
    virtual bool ParseAudioHeader(CLogicData* input, int start, SP_FRAME_INFO* frame);
    virtual bool CheckAudioSync(CLogicData* input, int start, SP_FRAME_INFO* frame);
    bool parseAudio(CLogicData* input, int start, SP_FRAME_INFO* frame, int headerLength);

private:
    bool parseVideo(CLogicData* input, int start, SP_FRAME_INFO* frame);

    CMPEG4ESParser m_parser;
    uint32_t m_startCode = 0;
    int32_t m_frameCount = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_flushing = false;
};

class CRawMPEG4StreamEx : public CRawMPEG4Stream {
protected:
    bool ParseAudioHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool CheckAudioSync(CLogicData*, int, SP_FRAME_INFO*) override { return true; }
};

// Files of the format are its stream written to disk.
using CRawMPEG4File = CBlockFile<CRawMPEG4Stream>;

} // namespace StreamParser
} // namespace Orvik
