// The maker's program-stream variant (type 31): an MPEG-2 program stream
// whose map carries a "VXES" descriptor per medium with the codec, the
// picture or sound parameters (biased by 0x6902) and the wall-clock time.
// The PES payloads of streams 0xE0 and 0xC0 between two pack headers form
// one frame, handed on when the next pack header arrives. Driven by one
// thread at a time, its handle's.
#pragma once

#include <cstdint>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class CVXPSStream : public CStreamParseBase, public CFrameHelper {
public:
    CVXPSStream();

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_VXPS; }
    bool IsFrameStart(uint32_t window) override { return window == 0x000001BA; }
    bool ParseHeader(CLogicData*, int, SP_FRAME_INFO*) override { return true; }
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t) override { return true; }
    // Describes one run from a pack header up to the next; -1 for no bytes.
    virtual int32_t ParseFrame(const uint8_t* run, int length, SP_FRAME_INFO* frame);

private:
    void readMap(const uint8_t* map, int length);
    // False: the packet's head or payload lies outside it.
    bool readPes(const uint8_t* pes, int length, uint32_t* stamp);
    static void advance(SP_DATE_TIME* clock, uint32_t* previous, uint32_t current);

    bool m_keyFrame = false;
    int32_t m_videoCodec = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_rateNum = 0;
    int32_t m_rateDen = 0;
    SP_DATE_TIME m_videoClock = {};
    int32_t m_audioCodec = 0;
    uint32_t m_sampleRate = 0;
    int32_t m_bits = 0;
    int32_t m_channels = 0;
    SP_DATE_TIME m_audioClock = {};
    uint32_t m_videoStamp = 0;
    uint32_t m_audioStamp = 0;
    uint32_t m_videoPrevious = 0;
    uint32_t m_audioPrevious = 0;
    CSPBuffer m_payload;
    CSPDataList m_copies;
};

// Carries overflowing fields upwards: milliseconds to seconds and on to the
// year; a month outside 1 to 12 stops the carrying.
void NormaliseDateTime(SP_DATE_TIME* time);

// The reader of the variant's files. A re-read frame is its elementary
// stream: the payloads of the frame's PES packets of its medium, joined;
// frame_length and body_length are then both its length.
// Index thread and, for ReadFrame, the caller's (serialised by the file
// analyzer).
class CVXPSFile : public CFileParseBase {
public:
    CVXPSFile();

    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;

private:
    CSPBuffer m_extract;
};

} // namespace StreamParser
} // namespace Orvik
