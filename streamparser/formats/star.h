// The Star recorder container (type 146): index blocks ("FGGF", a 20-byte
// header and 20-byte entries), each followed by the data of the frames its
// entries describe. Entries name their codec by a four-character code;
// frames in the Hik private or program-stream format, the maker's VXAV
// frames and length-prefixed H.264 are described by the matching
// demultiplexer before they are handed on. Driven by one thread at a time,
// its owner's.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class CHikPrivateStream;
class CHikPsStream;
class CVXAVStream;

class CStarStream : public CStreamParseBase {
public:
    enum { indexHeader = 20, entryBytes = 20 };

    CStarStream();
    ~CStarStream() override;

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_STAR; }
    bool IsFrameStart(uint32_t window) override { return window == 0x46474746; }
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t window) override { return window == 0x46474746; }
    void OnFrame(SP_FRAME_INFO* frame) override;
    void OnBegin() override { m_dataList.Clear(); }
    // Reads the index at *position; false until it is all buffered.
    virtual bool ReadStarIndex(CLogicData* input, int* position);

private:
    // Receives the frames the nested program-stream demultiplexer finds.
    class CNested : public IFrameCallBack {
    public:
        explicit CNested(CStarStream* owner)
            : m_owner(owner)
        {
        }
        int32_t OnFrame(const SP_FRAME_INFO* frame) override;

    private:
        CStarStream* m_owner;
    };

    void onNestedFrame(const SP_FRAME_INFO* frame);
    void readHikPs(SP_FRAME_INFO* frame);
    void collectNals(SP_FRAME_INFO* frame);

    uint8_t m_header[indexHeader] = {};
    int m_framesToRead = 0;
    std::deque<std::array<uint8_t, entryBytes>> m_pending;
    int32_t m_frameRate = 0;
    int32_t m_videoCount = 1;
    SP_FRAME_INFO m_keyFrame = {};
    SP_FRAME_INFO m_last = {};
    std::unique_ptr<CVXAVStream> m_vxav;
    std::unique_ptr<CHikPrivateStream> m_hikPrivate;
    std::unique_ptr<CHikPsStream> m_hikPs;
    CNested m_nested;
    CSPBuffer m_assembly;
    CSPDataList m_dataList;
};

// The reader of Star files. Their frames are indexed without statistics;
// a re-read picture of a nested format is described, or converted, as the
// stream does it. Index thread; ReadFrame on the caller's (serialised by
// the file analyzer), the nested demultiplexers its own.
class CStarFile : public CFileParseBase {
public:
    CStarFile();
    ~CStarFile() override;

    int32_t OnFrame(const SP_FRAME_INFO* frame) override;
    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;

private:
    // The frame's bytes, then what convert makes of them.
    void appendConverted(SP_FRAME_INFO* frame, int (*convert)(const uint8_t*, int, CSPBuffer*));

    SP_FRAME_INFO m_saved = {};
    CSPBuffer m_convert;
    std::unique_ptr<CVXAVStream> m_vxav;
    std::unique_ptr<CHikPrivateStream> m_hikPrivate;
};

} // namespace StreamParser
} // namespace Orvik
