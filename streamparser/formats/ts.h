// MPEG-2 transport streams: 188-byte packets found by the base scan loop,
// the first program of the PAT, and of its PMT the first video and the
// first audio stream. Each medium gathers its PES packets; a PES goes out as
// a frame when the next one starts (AAC one frame per ADTS header), a video
// PES without a picture waits for the next one, and ParseEnd hands on what
// is left. Driven by one thread at a time, its handle's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

class CTSStream : public CStreamParseBase, public CFrameHelper {
public:
    enum { packetBytes = 188, maxPesBytes = 16 * 1024 * 1024 };

    int32_t GetStreamType() override { return SP_STREAM_TS; }
    int32_t Init() override;
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override { return (window >> 24) == 0x47; }
    void OnFrame(SP_FRAME_INFO* frame) override;
    void OnBegin() override;
    // Answers 0 and clears nothing: the state lives as long as the demultiplexer.
    int32_t Reset() { return SP_OK; }

private:
    struct Medium {
        uint16_t pid = 0;
        bool present = false;
        // The PES being gathered, from its start code on.
        CSPBuffer pes;
        // Elementary-stream bytes of video PES that hold no picture yet.
        CSPBuffer held;
        int32_t heldPts = -1;
        bool heldAny = false;
    };

    void handlePacket(const uint8_t* p);
    void parsePsi(uint16_t pid, const uint8_t* section, const uint8_t* end);
    void parsePat(const uint8_t* section, const uint8_t* end);
    void parsePmt(const uint8_t* section, const uint8_t* end);
    void gather(Medium& medium, bool video, const uint8_t* payload, int length, bool unitStart);
    // The buffered PES's elementary-stream bytes, or false (and the PES
    // dropped) when it is no whole PES header.
    bool takePes(Medium& medium, const uint8_t** data, int* length, int32_t* pts);
    void deliverVideo(const uint8_t* next, int nextLength, bool atEnd);
    void deliverAudio();
    void deliverAudioFrame(const uint8_t* data, int length, int32_t pts);

    std::vector<std::pair<uint16_t, uint16_t>> m_pmtList;
    uint8_t m_patHeader[8] = {};
    // The PMT of the first program the PAT lists.
    int32_t m_pmtPid = -1;
    std::map<uint16_t, uint8_t> m_streamMap;
    int32_t m_videoFrames = 1;
    int32_t m_audioFrames = 1;
    int32_t m_measuredRate = 0;
    int32_t m_audioEncode = -1;
    Medium m_video;
    Medium m_audio;
    CSPDataList m_dataList;
    std::unique_ptr<CESParser> m_parser;
    // Within ParseEnd: the input's end ends the last packet.
    bool m_flushing = false;
};

} // namespace StreamParser
} // namespace Orvik
