// Generic MPEG-2 program streams as cameras and platforms send them (type
// 7): the input is cut into packs, the stream map names the streams, audio
// PES packets go out one per record and video payloads go to the frame
// assembler, which cuts them into pictures. ParseEnd cuts the last pack and
// hands on the last picture. Also here: ExtractPsPayloads. Driven by one
// thread at a time, its handle's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

// Collects video payloads and hands on one record per picture, cut where
// the next picture starts (a picture may span PES packets, and a PES may end
// one picture and begin the next). Driven by its owner's thread.
class CVideoFrameAssembler {
public:
    // Its records carry stream type 11.
    enum { maxPictureBytes = 16 * 1024 * 1024, pictureStreamType = 11 };

    CVideoFrameAssembler();
    CVideoFrameAssembler(const CVideoFrameAssembler&) = delete;
    CVideoFrameAssembler& operator=(const CVideoFrameAssembler&) = delete;

    void SetCallback(IFrameCallBack* callback) { m_callback = callback; }
    // 1 MPEG-4, 4 H.264, 9 MPEG-2, 11 SVAC, 12 H.265, 0 detect.
    void SetCodec(int32_t codec) { m_codec = codec; }
    int32_t CurrentEncodeType() const { return m_parser != nullptr ? m_parser->GetEncodeType() : 0; }
    // pts: the 90 kHz time of the PES the data came in, -1 without; it
    // times the first picture that starts in the data. 0, or 13 out of
    // memory.
    int32_t AddPayload(const uint8_t* data, int32_t length, int64_t pts = -1);
    // Hands on what is buffered as one record.
    int32_t Flush();

private:
    struct PesTime {
        uint32_t offset;
        int64_t pts;
    };

    bool createParser(const uint8_t* data, int32_t length);
    // At the start code at p: does a new picture start there, does it hold
    // picture data.
    bool startsPicture(const uint8_t* p) const;
    bool holdsPicture(const uint8_t* p) const;
    void cut();
    void report(uint32_t length, bool flushing);

    std::unique_ptr<CESParser> m_parser;
    int32_t m_codec = 0;
    IFrameCallBack* m_callback = nullptr;
    std::vector<uint8_t> m_buffer;
    // Where the start-code scan goes on, and whether picture data was seen
    // before it.
    uint32_t m_scan = 0;
    bool m_picture = false;
    // The time of the PES each payload of the buffer came in.
    std::vector<PesTime> m_times;
    int64_t m_lastPts = -1;
    int32_t m_structure = 0;
    // Where the second field of a pending first field begins; 0: none.
    uint32_t m_fieldStart = 0;
    int64_t m_picturePts = -1;
    int32_t m_sequence = 1;
    SP_FRAME_INFO m_keyFrame;
};

class CPSStream : public CStreamParseBase, public IFrameCallBack {
public:
    CPSStream();

    int32_t GetStreamType() override { return SP_STREAM_PS; }
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t window) override { return window == 0x000001BA; }
    void OnFrame(SP_FRAME_INFO* frame) override;
    void OnBegin() override;
    // Answers 0 and clears nothing: the state lives as long as the demultiplexer.
    int32_t Reset() { return SP_OK; }

    // Packs (stream type 7) and pictures of the assembler (11).
    int32_t OnFrame(const SP_FRAME_INFO* frame) override;

private:
    void parsePack(const uint8_t* pack, int length);
    void parseStreamMap(const uint8_t* map, int length);
    void deliverAudio(const uint8_t* pes, int length);
    void takeVideo(const uint8_t* pes, int length);
    void deliverPicture(const SP_FRAME_INFO* picture);
    // 1 video, 2 audio, 0 neither, by the stream map.
    int kindOf(uint32_t code);

    bool m_mapSeen = false;
    int32_t m_audioFrames = 1;
    int32_t m_measuredRate = 0;
    uint32_t m_lastVideoPts = 0;
    int32_t m_audioEncode = -1;
    int32_t m_videoEncode = 0;
    int m_resume = 0;
    CVideoFrameAssembler m_assembler;
    CSPDataList m_dataList;
    std::map<uint32_t, uint8_t> m_streamMap;
    // Within ParseEnd: the input's end ends the last pack.
    bool m_flushing = false;
};

// Appends the elementary-stream payloads of a block of program-stream
// packets to buffer; -1 for null data or fewer than 7 bytes, else 0.
int ExtractPsPayloads(const uint8_t* data, int length, CSPBuffer* buffer);

namespace Detail {

// The bytes a program-stream packet at p occupies (its 16-bit length + 6),
// or -1 when its head is not within available.
int PsPacketBytes(const uint8_t* p, int available);
// Where the pack that starts at start ends: at the next pack start code,
// or with flushing at the input's end; -1 when more bytes are needed.
// Packets of known length are stepped over. *resumeAt (0 at first) keeps
// how far the scan got, relative to start.
int FindPackEnd(CLogicData* input, int start, bool flushing, int* resumeAt);

} // namespace Detail

} // namespace StreamParser
} // namespace Orvik
