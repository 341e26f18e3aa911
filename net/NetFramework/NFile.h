// CNFile: a file whose reads are filled ahead and whose writes are flushed
// behind by jobs on the file threads, in blocks of 128 KiB recycled through
// a process-wide pool. Without file threads (or with a device that refuses
// buffering) every call goes straight to the device. The owner handler is
// told by message when a refused read or write may be tried again.
#pragma once

#include <cstdint>

#include "net/NetFramework/NStorDev.h"
#include "net/NetFramework/NetHandler.h"

namespace Orvik {
namespace NetFramework {

struct CFileBlock;

// The owner's thread reads, writes and seeks (they serialise on the position
// lock); the file threads fill and flush. Each block has its own lock and
// busy flag, the device and the fill/flush work share the I/O lock, the
// waiting flags share the waiting lock.
class CNFile : public CNetHandler {
public:
    enum { blockSize = 0x20000, defaultBlocks = 4 };
    // Messages sent to the owner, attachment 0.
    enum { msgWriterMayWrite = 6, msgReaderMayRead = 7, msgIoError = 8 };

    // Takes the device (a new CDefaultStorDev when null); null when it does
    // not open.
    static CNFile* Open(int owner, const char* path, const char* mode, CNStorDev_IF* device = nullptr);

    // count blocks (4 when either argument is 0) when file threads run and
    // the device buffers; the direct mode otherwise. 0.
    int SetBlocks(bool enable, int count);
    // Bytes copied; 0 as well while a fill is pending (message 7 follows).
    // -1 when the device failed (message 8 tells it): with nothing copied in
    // the direct mode, after a failed fill or flush until the close when
    // buffered.
    int Read(char* dst, int len, bool* eof);
    // Bytes taken; short when no block is free (message 6 follows). -1 on
    // a device failure as for Read.
    int Write(const char* src, int len);
    // 0, or -1 for a bad origin or a position before the start.
    int Seek(int64_t offset, int whence);
    int GetStat(CNFileInfo* info);
    bool IsBuffered() const;

    bool IsReaderWaiting() const;
    void SetReaderWaiting(bool waiting);
    bool IsWriterWaiting() const;
    void SetWriterWaiting(bool waiting);
    // Message 7 or 6 when that side waits; the flag is cleared.
    void NotifyReader();
    void NotifyWriter();

    // Buffered: writes everything behind, then closes once the file's other
    // jobs are done.
    void Close() override;
    int handle_closed(CNetHandler* handler) override;

private:
    friend class FileThreadPool;
    struct Internal;

    CNFile();
    ~CNFile() override;

    // File-thread jobs.
    int flush(int argument, void* object);
    void fill();
    void closeNow();

    CFileBlock* takeWriteBlock();
    CFileBlock* takeReadBlock();
    // Dirty blocks after the position within one block are written behind,
    // clean ones forgotten.
    void evictAhead();
    CFileBlock* takeFreeBlock(bool roundRobin);
    void markForFlush(CFileBlock* block);
    void flushAll();
    int writeMarked();
    void notifyOwner(int msg);
    // A fill or flush failed: message 8, and -1 from reads and writes.
    void deviceFailed();
    void closeDevice();

    Internal* m_internal;
};

} // namespace NetFramework
} // namespace Orvik
