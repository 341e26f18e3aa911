// The file reader of MP4 and QuickTime files: finds the moov (and, in
// fragmented files, every moof), indexes one video and one audio track in
// decode-time order and hands out each frame decodable on its own: H.264 and
// H.265 with start codes and the parameter sets in front of key frames,
// MPEG-4 key frames behind their decoder configuration, AAC behind an ADTS
// header.
// Threads: ParseFile on the index thread; ReadFrame, GetProgress and Stop on
// callers' threads. m_readLock serialises every frame read (the frame file,
// the frame buffer, both data lists and the parser); the moov's tables are
// complete before the first frame is indexed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/FileManipulate.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/SPMutex.h"
#include "streamparser/es/ESParser.h"
#include "streamparser/files/SPFileCursor.h"
#include "streamparser/files/mp4/MoovBox.h"

namespace Orvik {
namespace StreamParser {

// Turns 4-byte big-endian NAL lengths into 00 00 00 01 start codes in place.
void ConvertNalLengths(uint8_t* begin, uint8_t* end);
// The 7-byte ADTS header of an AAC LC payload of that length.
void BuildAdtsHeader(const uint8_t* config, int32_t payloadLength, uint8_t* header);

class CMP4File : public IFileAnalzyer {
public:
    CMP4File() = default;
    ~CMP4File() override;
    CMP4File(const CMP4File&) = delete;
    CMP4File& operator=(const CMP4File&) = delete;

    int32_t ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback) override;
    int32_t ParseRange(CSPSmartPtr<IFileManipulate>*, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int32_t GetProgress(int32_t* progress) override;
    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;
    int32_t Stop() override;

private:
    int32_t findMoov();
    int32_t parseMoov();
    void parseFragments();
    int32_t buildIndex();
    int32_t readFrameData(SP_INDEX_ENTRY* entry, bool read, CSPDataList* list);
    // The bytes to put in front of the frame; probeSps reads the start of an
    // H.264 sample from the file to see whether it carries its own SPS.
    int32_t getCodecHeader(const SP_INDEX_ENTRY& entry, bool probeSps, const uint8_t** header, int32_t* length);
    static bool hasSps(const uint8_t* probe, int32_t length);
    void createESParser(int32_t encodeType);

    std::atomic<bool> m_readWhileIndexing { true };
    std::atomic<bool> m_stop { false };
    int64_t m_fileLength = 0;
    std::unique_ptr<CSPFileCursor> m_cursor;
    IIndexCallBack* m_callback = nullptr;
    CMoovBox m_moov;
    CSPMutex m_readLock;
    CSPSmartPtr<IFileManipulate> m_frameFile;
    uint8_t m_adts[7] = {};
    CSPBuffer m_frameBuffer;
    // Room kept in front of the sample bytes for the codec header.
    uint32_t m_headerRoom = 0;
    CSPDataList m_indexList;
    CSPDataList m_readList;
    int32_t m_frameCount = 0;
    std::atomic<int32_t> m_progress { 0 };
    std::unique_ptr<CESParser> m_parser;
};

} // namespace StreamParser
} // namespace Orvik
