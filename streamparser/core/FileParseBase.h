// The file reader of the formats whose files are their stream written to
// disk: 1 MiB blocks go through the format's stream demultiplexer, every
// frame becomes an index entry with its file offsets, and an indexed frame
// is re-read by its offsets through a second file object.
// Threads: ParseFile, ParseRange and OnFrame run on the index thread; Stop,
// GetProgress and ReadFrame come from the caller's (ReadFrame serialised by
// the file analyzer's index lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"

namespace Orvik {
namespace StreamParser {

class CFileParseBase : public IFileAnalzyer, public IFrameCallBack {
public:
    enum { blockBytes = 0x100000 };

    explicit CFileParseBase(IStreamAnalzyer* demux);
    ~CFileParseBase() override;

    int32_t ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback) override;
    int32_t ParseRange(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback, int64_t start,
        int64_t length) override;
    int32_t GetProgress(int32_t* progress) override;
    // 10 when the frame's bytes cannot be read back whole; the record's
    // pointers are null whenever the answer is not 0.
    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;
    int32_t Stop() override;
    int32_t OnFrame(const SP_FRAME_INFO* frame) override;

protected:
    // On the index thread before each block goes to the demultiplexer.
    virtual void BeforeBlock() { }

    // The entry of the frame at the input's current positions goes to the
    // index callback; counted frames enter the file's statistics.
    void indexFrame(const SP_FRAME_INFO* frame, bool counted);
    // The first steps of every re-read: the previous copies freed, the
    // record's pointers cleared, and the frame's frame_length bytes read
    // whole into m_read (6, 13 or 10 otherwise).
    int32_t readFrameBytes(const SP_INDEX_INFO* index, SP_FRAME_INFO* frame);

    // The file offset of the first byte the demultiplexer is given.
    int64_t rangeStart() const { return m_rangeStart; }

    std::unique_ptr<IStreamAnalzyer> m_demux;
    IIndexCallBack* m_callback = nullptr;
    // Owns the bytes ReadFrame hands out.
    CSPDataList m_copies;
    CSPBuffer m_read;

private:
    int32_t parse(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback, bool range);
    void count(const SP_FRAME_INFO& frame);

    CLogicData m_input;
    int64_t m_total = 0;
    int64_t m_fed = 0;
    std::atomic<int32_t> m_progress { 0 };
    int64_t m_rangeStart = 0;
    int64_t m_rangeLength = 0;
    int32_t m_frameRate = 0;
    std::atomic<bool> m_stop { false };
    CSPSmartPtr<IFileManipulate> m_frameReader;
    SP_FILE_INFO m_info;
};

// The reader of a format that needs nothing but its demultiplexer.
template <class Demux>
class CBlockFile : public CFileParseBase {
public:
    CBlockFile()
        : CFileParseBase(new (std::nothrow) Demux)
    {
    }
};

} // namespace StreamParser
} // namespace Orvik
