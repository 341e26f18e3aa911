// The IFV file reader: four GUID-tagged header objects, then data objects
// whose tables of 28-byte entries point at H.264 or MPEG-4 frames elsewhere
// in the file. Every entry becomes one index entry, its bytes read as the
// walk goes; an indexed frame is re-read by its offset.
// Threads: ParseFile on the index thread; GetProgress, Stop and ReadFrame on
// the caller's. m_mutex guards the frame file and both copy lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/SPMutex.h"
#include "streamparser/es/ESParser.h"
#include "streamparser/files/SPFileCursor.h"

namespace Orvik {
namespace StreamParser {

class CIfvFile : public IFileAnalzyer {
public:
    enum {
        dataHeaderBytes = 48,
        entryBytes = 28,
        tablePieceEntries = 4096,
        // Frames larger than the media road's bound are refused.
        maxFrameBytes = 16 * 1024 * 1024,
    };

    CIfvFile();
    ~CIfvFile() override;

    // 9 a header or data object that is not one (wrong GUID, too small, a
    // table it cannot hold, a frame entry of no size or beyond the frame
    // bound); 10 a data object or frame that cannot be read whole; 11 the
    // frame file did not open; 13 no callback or no memory.
    int32_t ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback) override;
    int32_t ParseRange(CSPSmartPtr<IFileManipulate>*, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int32_t GetProgress(int32_t* progress) override;
    // 10 when the frame's bytes cannot be read back whole, 13 without memory;
    // on failure frame and body are null.
    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;
    int32_t Stop() override;

private:
    int32_t parseHeaders();
    int32_t parseDataObjects();
    int32_t indexEntry(const uint8_t* entry);
    void updateInfo();
    int32_t readFrameData(SP_INDEX_ENTRY* entry, bool read, CSPDataList* list);

    uint8_t m_fileHeader[68] = {};
    uint8_t m_streamHeader[56] = {};
    uint8_t m_thirdHeader[48] = {};
    uint8_t m_fourthHeader[28] = {};
    std::unique_ptr<CSPFileCursor> m_cursor;
    IIndexCallBack* m_callback = nullptr;
    int64_t m_fileLength = 0;
    int64_t m_position = 0;
    std::atomic<int32_t> m_progress { 0 };
    int32_t m_frameRate = 0;
    int32_t m_encodeType = 0;
    int32_t m_nextSequence = 1;
    SP_FILE_INFO m_info = {};
    std::unique_ptr<CESParser> m_parser;
    bool m_readWhileIndexing = true;
    std::atomic<bool> m_stop { false };
    CSPMutex m_mutex;
    CSPSmartPtr<IFileManipulate> m_frameFile;
    CSPDataList m_indexList;
    CSPDataList m_readList;
};

} // namespace StreamParser
} // namespace Orvik
