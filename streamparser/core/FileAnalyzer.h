// The object behind a file handle: opens a path through a file access
// object, detects the format from the file's first megabytes, lets the
// format's file reader index the file on a thread of its own and keeps the
// index, which the caller reads while it grows.
// Threads: the caller's (Open, the index readers, SetKey, destruction) and
// the index thread (Run, OnIndex, OnFileInfo, and the callbacks).
// index_lock guards the index, its count and capacity and the offset map.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "base/Infra3/Thread.h"
#include "streamparser/core/FileManipulate.h"
#include "streamparser/core/FrameInfo.h"
#include "streamparser/core/LogicData.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPMutex.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class IIndexCallBack {
public:
    virtual ~IIndexCallBack() = default;
    virtual int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) = 0;
    virtual int32_t OnFileInfo(SP_FILE_INFO* info) = 0;
};

// A file reader.
class IFileAnalzyer {
public:
    virtual ~IFileAnalzyer() = default;
    virtual int32_t ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback) = 0;
    virtual int32_t ParseRange(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback, int64_t start,
        int64_t length) = 0;
    virtual int32_t GetProgress(int32_t* progress) = 0;
    // Points the record at the indexed frame's bytes, re-read.
    virtual int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) = 0;
    // A running ParseFile or ParseRange returns soon.
    virtual int32_t Stop() = 0;
    virtual int32_t SetKey(int32_t type, const uint8_t* key, int32_t length);
};

// A thread whose body is Run, on the base library's thread.
class CSPThread {
public:
    CSPThread();
    virtual ~CSPThread();
    CSPThread(const CSPThread&) = delete;
    CSPThread& operator=(const CSPThread&) = delete;

    virtual int32_t Run() = 0;

    bool Start();
    // Waits for the body without a time limit; must not be called from it.
    bool Join();
    bool IsCallingThread() const;

protected:
    bool m_started = false;
    std::atomic<bool> m_running { false };

private:
    class CBody;
    std::unique_ptr<CBody> m_body;
};

typedef int32_t (*IndexProc)(void* analyzer, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t progress,
    void* user);
typedef int32_t (*FileInfoProc)(void* analyzer, SP_FILE_INFO* info, void* user);

class CFileAnalyzer : public IIndexCallBack, public CSPThread, public IGetError {
public:
    enum { firstCapacity = 1000, detectBlock = 0x100000 };

    CFileAnalyzer() = default;
    ~CFileAnalyzer() override;

    int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;
    int32_t OnFileInfo(SP_FILE_INFO* info) override;
    // Kept for a reader made later and handed at once to one that exists,
    // so that frames re-read afterwards are decrypted.
    virtual int32_t SetKey(int32_t type, const uint8_t* key, int32_t length);
    int32_t Run() override;
    int32_t GetLastError() override { return m_error; }

    int32_t SetRange(int64_t start, int64_t length);
    int32_t Open(int32_t type, const char* path, IndexProc indexCallback, FileInfoProc infoCallback,
        void* user);
    int32_t GetProgress(int32_t* progress);
    int32_t GetIndexEntry(int32_t n, SP_INDEX_INFO* index, SP_FRAME_INFO* frame);
    int32_t CountByFlags(int32_t flags, int32_t* count);
    int32_t GetEntriesByFlags(int32_t flags, SP_INDEX_INFO* indexes, SP_FRAME_INFO* frames, int32_t capacity,
        int32_t* count);
    int32_t ReadFrameByIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame);

    // For a handle closed on the index thread itself (from a callback):
    // no callback is made any more, the reader stops, and the analyzer is
    // deleted off that thread once the thread has ended.
    void DeleteWhenIndexed();

private:
    bool createReader();
    static bool matches(const SP_INDEX_ENTRY& entry, int32_t flags);

    CSPByteArray m_key;
    void* m_user = nullptr;
    IndexProc m_indexCallback = nullptr;
    FileInfoProc m_infoCallback = nullptr;
    CSPSmartPtr<IFileManipulate> m_file;
    int64_t m_rangeStart = -1;
    int64_t m_rangeLength = -1;
    // Written by both threads: the last result of open or indexing.
    std::atomic<int32_t> m_error { 0 };
    std::unique_ptr<IFileAnalzyer> m_reader;
    std::map<int64_t, int32_t> m_offsetMap;
    std::unique_ptr<SP_INDEX_ENTRY[]> m_index;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
    CLogicData m_detectInput;
    int32_t m_keyType = -1;
    int32_t m_streamType = 0;
    CSPMutex m_indexLock;
    std::atomic<bool> m_closed { false };
    std::atomic<bool> m_deleteWhenIndexed { false };
};

} // namespace StreamParser
} // namespace Orvik
