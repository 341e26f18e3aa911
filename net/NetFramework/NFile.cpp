/*
 * Reads and writes a file through memory blocks, so that Read and Write need not wait for the
 * device. Write copies into a block and leaves full ones to a flush job on the file threads; a
 * Read that finds no block posts a fill job and returns what it has. A message then tells the
 * owner when to try again. positionLock guards the position and the choice of blocks, ioLock the
 * device, and positionLock comes first where both are held. A block belongs to whoever made it
 * busy, and passes to the job still busy. Without blocks, calls go straight to the device.
 */
#include "net/NetFramework/NFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"
#include "net/NetFramework/FileThreadPool.h"
#include "net/NetFramework/NetLog.h"

namespace Orvik {
namespace NetFramework {

namespace {

// Process-wide recycling of 128 KiB block memory; keeps at most 257.
class CFileBlockPool {
public:
    static CFileBlockPool& instance()
    {
        // Not destroyed at exit, so blocks that go late can still hand their memory back.
        static CFileBlockPool* pool = new CFileBlockPool;
        return *pool;
    }

    char* Take()
    {
        {
            Infra::CGuard guard(m_lock);
            if (!m_free.empty()) {
                char* memory = m_free.front();
                m_free.pop_front();
                return memory;
            }
        }
        // Allocated outside the lock, so that a slow allocation does not hold up other files.
        return new char[CNFile::blockSize];
    }

    void Give(char* memory)
    {
        {
            Infra::CGuard guard(m_lock);
            // Tested before the push: with 256 pieces kept one more still goes in, with 257 the
            // memory is freed.
            if (m_free.size() <= maxKept) {
                m_free.push_back(memory);
                return;
            }
        }
        delete[] memory;
    }

private:
    enum { maxKept = 256 };

    CFileBlockPool() { m_free.push_back(new char[CNFile::blockSize]); }

    Infra::CSimpleMutex m_lock;
    std::deque<char*> m_free;
};

} // namespace

// One buffer of a CNFile; its state changes only while busy.
struct CFileBlock {
    // Fill and flush mean that the block waits for a file job or is in one; the job releases it,
    // not the caller that posted it.
    enum { stateIdle = 0, stateFill = 1, stateFlush = 3 };

    Infra::CSimpleMutex lock;
    bool m_busy = false;
    int state = stateIdle;
    // File position of the first byte, or -1 while the block stands for no part of the file. It
    // starts wherever it was needed and is not rounded to a multiple of the block size.
    int64_t m_file_offset = -1;
    int32_t capacity = CNFile::blockSize;
    // The number of valid bytes from the start of the memory, not a cursor.
    int32_t m_buf_offset = 0;
    bool dirty = false;
    bool endOfFile = false;
    bool overwritten = false; // written over elsewhere while its fill ran
    uint64_t marked = 0; // order of marking for a flush: later marks hold newer bytes
    char* memory = nullptr;

    ~CFileBlock() { dropMemory(); }

    // Never waits for the holder: false means the block is in use, and the callers pass on to
    // another.
    bool take()
    {
        Infra::CGuard guard(lock);
        if (m_busy) {
            return false;
        }
        m_busy = true;
        return true;
    }

    void release()
    {
        Infra::CGuard guard(lock);
        m_busy = false;
        state = stateIdle;
    }

    int getState()
    {
        Infra::CGuard guard(lock);
        return state;
    }

    void setState(int value)
    {
        Infra::CGuard guard(lock);
        INFRA_ASSERT(m_busy == true);
        state = value;
    }

    // Another block took the bytes from begin to end: the old bytes this one
    // holds, or that its running fill brings, must not be read again.
    void writtenOver(int64_t begin, int64_t end)
    {
        // The ranges are half open: a block of 131072 bytes at 0 is not touched by a write that
        // begins at 131072. Blocks that are dirty or being flushed stay as they are, since their
        // bytes still have to reach the device.
        Infra::CGuard guard(lock);
        bool fillRunning = m_busy && state == stateFill;
        bool idleClean = !m_busy && assigned() && !dirty;
        if (!(fillRunning || idleClean) || m_file_offset >= end || begin >= m_file_offset + capacity) {
            return;
        }
        // A running fill owns the memory, so the block is only flagged here and endFill forgets it
        // afterwards.
        if (fillRunning) {
            overwritten = true;
        } else {
            reset();
        }
    }

    // Releases a filled block; one written over meanwhile, or whose fill
    // failed, is forgotten.
    void endFill(bool filled)
    {
        Infra::CGuard guard(lock);
        // After an overwritten fill the reader is woken all the same; it finds no block for its
        // position and asks for a new fill.
        if (overwritten || !filled) {
            reset();
        }
        overwritten = false;
        m_busy = false;
        state = stateIdle;
    }

    // Makes the block stand for the range that begins at offset, with no valid bytes yet. Its
    // memory is kept for the next use.
    void assign(int64_t offset)
    {
        m_file_offset = offset;
        m_buf_offset = 0;
        dirty = false;
        endOfFile = false;
    }

    void reset() { assign(-1); }

    bool assigned() const { return m_file_offset >= 0; }

    // Speaks of the whole window, filled or not: a block at 1000 holds 1000 to 132071. Whether the
    // bytes are there is for the caller to check against m_buf_offset.
    bool windowHolds(int64_t position) const
    {
        return assigned() && position >= m_file_offset && position - m_file_offset < capacity;
    }

    // Offset of position inside the valid bytes.
    int32_t at(int64_t position) const
    {
        INFRA_ASSERT(m_file_offset >= 0 && position >= m_file_offset);
        // Equality is allowed, as it is the place where a write appends.
        INFRA_ASSERT((uint64_t)(position - m_file_offset) <= (uint64_t)m_buf_offset);
        return static_cast<int32_t>(position - m_file_offset);
    }

    void needMemory()
    {
        if (memory == nullptr) {
            memory = CFileBlockPool::instance().Take();
        }
    }

    void dropMemory()
    {
        if (memory != nullptr) {
            CFileBlockPool::instance().Give(memory);
            memory = nullptr;
        }
    }
};

struct CNFile::Internal {
    CNStorDev_IF* device = nullptr;
    CNFileInfo info;
    bool infoRead = false;
    int owner = 0;
    std::vector<std::unique_ptr<CFileBlock>> blocks;
    // The device and every fill and flush: a fill sees what earlier flushes
    // wrote, and a seek is never split from its read or write.
    Infra::CSimpleMutex ioLock;
    // Atomic because Read looks at it before taking positionLock, and a fill job clears it without
    // that lock.
    std::atomic<bool> fillRunning{false};
    int blockCount = 0;
    int capacity = 0;

    Infra::CSimpleMutex positionLock;
    int64_t position = 0;
    CFileBlock* readBlock = nullptr;
    // Where the last read stopped. A position that differs, after a write or a seek, means that
    // readBlock is not tried again.
    int64_t readEnd = -1;
    CFileBlock* writeBlock = nullptr;
    int64_t writeEnd = -1;
    // The furthest position written, starting from the size found at opening; info.size does not
    // follow the writes.
    int64_t writtenEnd = 0;
    int roundRobin = 0;

    mutable Infra::CSimpleMutex waitLock;
    bool readerWaiting = false;
    bool writerWaiting = false;

    std::atomic<uint64_t> marks{0};
    std::atomic<bool> closing{false};
    // A fill or flush failed: reads and writes answer -1 until the close.
    std::atomic<bool> failed{false};
};

CNFile::CNFile() : m_internal(new Internal) {}

CNFile::~CNFile()
{
    delete m_internal;
}

CNFile* CNFile::Open(int owner, const char* path, const char* mode, CNStorDev_IF* device)
{
    CNFile* file = new CNFile;
    Internal& d = *file->m_internal;
    d.device = device != nullptr ? device : new CDefaultStorDev;
    d.owner = owner;
    if (path == nullptr || mode == nullptr || d.device->Open(path, mode) != 0) {
        // The base class's Close, as there are no blocks and no jobs to wait for yet. The file is
        // then deleted in handle_closed, so the caller gets no pointer to it.
        file->CNetHandler::Close();
        return nullptr;
    }
    d.infoRead = d.device->Stat(&d.info) == 0;
    d.writtenEnd = d.infoRead ? d.info.size : 0;
    file->SetBlocks(true, defaultBlocks);
    return file;
}

int CNFile::SetBlocks(bool enable, int count)
{
    Internal& d = *m_internal;
    if (!enable || count == 0) {
        count = defaultBlocks;
    }
    // Blocks need running file threads to serve them and a device that allows them. Otherwise
    // their number is 0, and Read, Write and Seek use the device directly.
    bool buffered = FileThreadPool::IsRunning() && d.device != nullptr && d.device->SupportsBuffering();
    int wanted = buffered ? count : 0;
    // Both locks together keep buffered reads and writes as well as fills and flushes off the
    // blocks while they are replaced. Taking them in the other order elsewhere could deadlock with
    // this.
    Infra::CGuard position(d.positionLock);
    Infra::CGuard io(d.ioLock);
    if (wanted == d.blockCount) {
        return 0;
    }
    // Bytes still held go out before their blocks do.
    for (auto& block : d.blocks) {
        if (block->dirty) {
            block->m_busy = true;
            block->state = CFileBlock::stateFlush;
        }
    }
    writeMarked();
    d.blocks.clear();
    for (int i = 0; i < wanted; ++i) {
        d.blocks.emplace_back(new CFileBlock);
    }
    d.blockCount = wanted;
    d.capacity = buffered ? blockSize : 0;
    // These pointed into the list just cleared.
    d.readBlock = d.writeBlock = nullptr;
    d.fillRunning = false;
    d.roundRobin = 0;
    return 0;
}

bool CNFile::IsBuffered() const
{
    return m_internal->blockCount > 0;
}

void CNFile::notifyOwner(int msg)
{
    Notify(m_internal->owner, msg, 0);
}

void CNFile::deviceFailed()
{
    // Set before the message goes out, so that an owner reacting to it already gets -1 from Read
    // and Write.
    m_internal->failed = true;
    notifyOwner(msgIoError);
}

bool CNFile::IsReaderWaiting() const
{
    Infra::CGuard guard(m_internal->waitLock);
    return m_internal->readerWaiting;
}

void CNFile::SetReaderWaiting(bool waiting)
{
    Infra::CGuard guard(m_internal->waitLock);
    m_internal->readerWaiting = waiting;
}

bool CNFile::IsWriterWaiting() const
{
    Infra::CGuard guard(m_internal->waitLock);
    return m_internal->writerWaiting;
}

void CNFile::SetWriterWaiting(bool waiting)
{
    Infra::CGuard guard(m_internal->waitLock);
    m_internal->writerWaiting = waiting;
}

void CNFile::NotifyReader()
{
    {
        Infra::CGuard guard(m_internal->waitLock);
        if (!m_internal->readerWaiting) {
            return;
        }
        // Cleared before the message, since Read answers 0 as long as it is set. Clearing it under
        // the lock also makes one wait give one message.
        m_internal->readerWaiting = false;
    }
    notifyOwner(msgReaderMayRead);
}

void CNFile::NotifyWriter()
{
    {
        Infra::CGuard guard(m_internal->waitLock);
        if (!m_internal->writerWaiting) {
            return;
        }
        m_internal->writerWaiting = false;
    }
    notifyOwner(msgWriterMayWrite);
}

void CNFile::markForFlush(CFileBlock* block)
{
    // The number comes before the state: once stateFlush can be seen, a job may collect the block
    // and sort by the number. The block has to be busy, and from here on it is the job's to
    // release.
    block->marked = ++m_internal->marks;
    block->setState(CFileBlock::stateFlush);
}

// Makes room for a new block at the position by removing blocks that begin within one block size
// after it, whose windows could overlap the new one. At position 100000 a block at 200000 has to
// go, while one at 300000 may stay. Clean ones are forgotten, dirty ones flushed; the callers deal
// with blocks that begin at or before the position.
void CNFile::evictAhead()
{
    Internal& d = *m_internal;
    for (auto& owned : d.blocks) {
        CFileBlock* block = owned.get();
        if (!block->take()) {
            continue;
        }
        if (block->assigned() && block->m_file_offset > d.position &&
            block->m_file_offset - d.position <= block->capacity) {
            if (block->dirty) {
                markForFlush(block);
                FileThreadPool::PostJob(this, FileThreadPool::jobFlush, 0, nullptr);
                continue;
            }
            block->reset();
        }
        block->release();
    }
}

// Prefers a block that stands for nothing, then reuses a clean one and forgets its content. Dirty
// blocks are passed over, as their bytes would be lost, so null means that no block was both clean
// and free. The result is busy and unassigned, and the caller has to assign it.
CFileBlock* CNFile::takeFreeBlock(bool roundRobin)
{
    Internal& d = *m_internal;
    for (auto& block : d.blocks) {
        if (block->take()) {
            if (!block->assigned()) {
                return block.get();
            }
            block->release();
        }
    }
    for (int i = 0; i < d.blockCount; ++i) {
        // Reads begin the search one block further each time, so that filled blocks are replaced
        // in turn: with 4 blocks and a start of 3 the order is 3, 0, 1, 2. Writes take the first
        // clean one.
        int index = roundRobin ? (d.roundRobin + i) % d.blockCount : i;
        CFileBlock* block = d.blocks[index].get();
        if (!block->take()) {
            continue;
        }
        if (!block->dirty) {
            if (roundRobin) {
                d.roundRobin = (d.roundRobin + 1) % d.blockCount;
            }
            block->reset();
            return block;
        }
        block->release();
    }
    return nullptr;
}

CFileBlock* CNFile::takeWriteBlock()
{
    Internal& d = *m_internal;
    bool flushForWriter = false;
    for (auto& owned : d.blocks) {
        CFileBlock* block = owned.get();
        if (!block->take()) {
            continue;
        }
        if (block->windowHolds(d.position)) {
            // A write may land inside the valid bytes or right behind them. With 500 valid bytes
            // offset 500 appends, but 501 would leave a byte in between that nobody has set and
            // that a flush would write out.
            if (d.position - block->m_file_offset <= block->m_buf_offset) {
                return block;
            }
            if (block->dirty) {
                markForFlush(block);
                flushForWriter = true;
                continue;
            }
            block->reset();
        }
        block->release();
    }
    if (flushForWriter) {
        // The argument 1 makes the flush wake a waiting writer when it is done.
        FileThreadPool::PostJob(this, FileThreadPool::jobFlush, 1, nullptr);
    }
    evictAhead();
    CFileBlock* block = takeFreeBlock(false);
    if (block != nullptr) {
        block->assign(d.position);
        return block;
    }
    // The flag goes up before the job is posted: a flush that finished first would find nobody
    // waiting, and the writer would miss its message.
    SetWriterWaiting(true);
    FileThreadPool::PostJob(this, FileThreadPool::jobFlush, 1, nullptr);
    return nullptr;
}

CFileBlock* CNFile::takeReadBlock()
{
    Internal& d = *m_internal;
    for (auto& owned : d.blocks) {
        CFileBlock* block = owned.get();
        if (!block->take()) {
            continue;
        }
        if (block->windowHolds(d.position)) {
            // The first position counts even when no byte is valid: a fill that met the end of the
            // file at once leaves such a block, and Read learns of the end from it.
            if (d.position < block->m_file_offset + block->m_buf_offset || d.position == block->m_file_offset) {
                return block;
            }
            // The position lies in the window but behind the valid bytes, so this block cannot
            // serve it. Bytes it still holds are flushed, and a clean block is forgotten to make
            // way for a new fill.
            if (block->dirty) {
                markForFlush(block);
                FileThreadPool::PostJob(this, FileThreadPool::jobFlush, 0, nullptr);
                continue;
            }
            block->reset();
        }
        block->release();
    }
    evictAhead();
    CFileBlock* block = takeFreeBlock(true);
    if (block == nullptr) {
        // No fill is posted on this path, so no job would wake the reader. The owner is told at
        // once and may try again while the flushes go on.
        SetReaderWaiting(true);
        NotifyReader();
        return nullptr;
    }
    // Both flags are set before the job is posted, because the fill may be over before PostJob
    // returns, and flags set after it would stay up with no fill to clear them.
    d.fillRunning = true;
    SetReaderWaiting(true);
    block->assign(d.position);
    block->setState(CFileBlock::stateFill);
    FileThreadPool::PostJob(this, FileThreadPool::jobFill, 0, nullptr);
    // Null although a block was found: its bytes come with the fill, and until then Read returns
    // what it has copied so far.
    return nullptr;
}

// Answers the number of bytes taken, which may be less than len, 0 while the writer waits for a
// flush, and -1 after a device failure. With blocks, bytes taken are in memory only, and a block
// that is not full stays there until it is in the way, a seek or the close.
int CNFile::Write(const char* src, int len)
{
    Internal& d = *m_internal;
    if (d.failed) {
        return -1;
    }
    if (IsWriterWaiting()) {
        return 0;
    }
    if (src == nullptr || len <= 0) {
        notifyOwner(msgIoError);
        return 0;
    }
    if (!IsBuffered()) {
        Infra::CGuard io(d.ioLock);
        int written = 0;
        while (written < len) {
            int n = d.device->Write(src + written, len - written);
            if (n < 0) {
                notifyOwner(msgIoError);
                // Bytes already written are still counted for the caller; the message carries the
                // error.
                return written > 0 ? written : -1;
            }
            if (n == 0) {
                break;
            }
            written += n;
        }
        return written;
    }
    Infra::CGuard position(d.positionLock);
    CFileBlock* block = d.writeBlock;
    // The block is taken only if the position matches, so dropping the pointer here leaves no
    // block busy.
    if (block != nullptr && (d.position != d.writeEnd || !block->take())) {
        block = nullptr;
    } else if (block != nullptr && !(block->windowHolds(d.position) &&
                                     d.position - block->m_file_offset <= block->m_buf_offset)) {
        // Reassigned by a read or a seek since the last write.
        block->release();
        block = nullptr;
    }
    int taken = 0;
    while (taken < len) {
        if (block == nullptr) {
            block = takeWriteBlock();
            if (block == nullptr) {
                break;
            }
        }
        block->needMemory();
        int32_t at = block->at(d.position);
        // A write across the end of a block is split: 200 bytes at offset 131000 put 72 into this
        // block, which is then full and goes to a flush, and 128 into the next.
        int n = std::min(len - taken, block->capacity - at);
        for (auto& other : d.blocks) {
            if (other.get() != block) {
                other->writtenOver(d.position, d.position + n);
            }
        }
        memcpy(block->memory + at, src + taken, static_cast<size_t>(n));
        // The larger value is kept, so that writing over the middle of a block does not cut off
        // the valid bytes behind it.
        block->m_buf_offset = std::max(block->m_buf_offset, at + n);
        block->dirty = true;
        d.position += n;
        taken += n;
        if (at + n == block->capacity) {
            markForFlush(block);
            FileThreadPool::PostJob(this, FileThreadPool::jobFlush, 0, nullptr);
            block = nullptr;
        }
    }
    d.writtenEnd = std::max(d.writtenEnd, d.position);
    if (block != nullptr) {
        block->release();
    }
    d.writeBlock = block;
    d.writeEnd = d.position;
    return taken;
}

// Answers the bytes copied; 0 stands for a fill still awaited as well as for the end of the file,
// and eof tells the two apart. The early answers for a failure, a waiting reader or bad arguments
// do not touch eof, so the caller sets it beforehand.
int CNFile::Read(char* dst, int len, bool* eof)
{
    Internal& d = *m_internal;
    if (d.failed) {
        return -1;
    }
    if (IsReaderWaiting()) {
        return 0;
    }
    if (dst == nullptr || len <= 0) {
        notifyOwner(msgIoError);
        return 0;
    }
    bool ended = false;
    bool deviceError = false;
    int copied = 0;
    if (!IsBuffered()) {
        Infra::CGuard io(d.ioLock);
        while (copied < len) {
            int n = d.device->Read(dst + copied, len - copied);
            if (n < 0) {
                notifyOwner(msgIoError);
                deviceError = true;
                break;
            }
            if (n == 0) {
                ended = true;
                break;
            }
            copied += n;
        }
    } else if (!d.fillRunning) {
        Infra::CGuard position(d.positionLock);
        CFileBlock* block = d.readBlock;
        if (block != nullptr && (d.position != d.readEnd || !block->take())) {
            block = nullptr;
        } else if (block != nullptr && !(block->windowHolds(d.position) &&
                                         d.position < block->m_file_offset + block->m_buf_offset)) {
            block->release();
            block = nullptr;
        }
        while (copied < len) {
            if (block == nullptr) {
                block = takeReadBlock();
                if (block == nullptr) {
                    break;
                }
            }
            int32_t at = block->at(d.position);
            // Stops at the last valid byte: with 131072 valid, a read of 100 at offset 131000 gets
            // 72 here and looks for another block for the rest.
            int n = std::min(len - copied, block->m_buf_offset - at);
            if (n > 0) {
                memcpy(dst + copied, block->memory + at, static_cast<size_t>(n));
            }
            d.position += n;
            copied += n;
            bool drained = at + n == block->m_buf_offset;
            if (drained) {
                // The end counts only when the block that met it has been read out, so the last
                // bytes are delivered together with it.
                ended = block->endOfFile;
            }
            // Released in each round without harm to the loop: if the block is not drained, len
            // has been reached, and the block is merely remembered for the next read.
            block->release();
            if (drained) {
                block = nullptr;
            }
            if (n == 0 || ended) {
                break;
            }
        }
        d.readBlock = block;
        d.readEnd = d.position;
    }
    if (eof != nullptr) {
        *eof = ended;
    }
    return deviceError && copied == 0 ? -1 : copied;
}

// Expects positionLock to be held. Busy blocks are passed over. The job is posted even when
// nothing is dirty, since its argument 1 also wakes a waiting writer.
void CNFile::flushAll()
{
    Internal& d = *m_internal;
    for (auto& owned : d.blocks) {
        CFileBlock* block = owned.get();
        if (!block->take()) {
            continue;
        }
        if (block->dirty) {
            markForFlush(block);
        } else {
            block->release();
        }
    }
    FileThreadPool::PostJob(this, FileThreadPool::jobFlush, 1, nullptr);
}

int CNFile::Seek(int64_t offset, int whence)
{
    Internal& d = *m_internal;
    if (!IsBuffered()) {
        Infra::CGuard io(d.ioLock);
        return d.device->Seek(offset, whence);
    }
    Infra::CGuard position(d.positionLock);
    int64_t origin = 0;
    if (whence == SEEK_CUR) {
        origin = d.position;
    } else if (whence == SEEK_END) {
        // The size from the opening misses bytes written since, and writtenEnd includes those
        // still held in blocks.
        origin = std::max(d.info.size, d.writtenEnd);
    } else if (whence != SEEK_SET) {
        NETFRAMEWORK_ERROR("bad origin %d\n", whence);
        return -1;
    }
    // From an origin of 100, -100 leads to position 0 and -101 is refused with the position
    // unchanged. Comparing with the negated origin keeps the test itself free of overflow.
    if (offset < -origin) {
        NETFRAMEWORK_ERROR("position before the start: %lld\n", static_cast<long long>(origin + offset));
        return -1;
    }
    d.position = origin + offset;
    // The device is not moved here: each fill and flush seeks to the offset of its own block.
    d.readBlock = d.writeBlock = nullptr;
    flushAll();
    return 0;
}

int CNFile::GetStat(CNFileInfo* info)
{
    Internal& d = *m_internal;
    // The device is asked until one call succeeds, at opening or here; after that the stored
    // answer is given, and later writes do not show in it.
    if (!d.infoRead) {
        Infra::CGuard io(d.ioLock);
        if (d.device->Stat(&d.info) != 0) {
            return -1;
        }
        d.infoRead = true;
    }
    *info = d.info;
    return 0;
}

// Runs with ioLock held and writes whatever is marked, whichever job it was posted for. A failure
// ends it at once; the unwritten blocks stay busy and marked, so a later job finds them again.
int CNFile::writeMarked()
{
    Internal& d = *m_internal;
    std::vector<CFileBlock*> marked;
    for (auto& block : d.blocks) {
        if (block->getState() == CFileBlock::stateFlush) {
            marked.push_back(block.get());
        }
    }
    // Blocks may overlap only with a block marked earlier, whose bytes are
    // older: marking order is write order.
    std::sort(marked.begin(), marked.end(),
              [](const CFileBlock* a, const CFileBlock* b) { return a->marked < b->marked; });
    for (CFileBlock* block : marked) {
        if (block->m_buf_offset > 0) {
            if (d.device->Seek(block->m_file_offset, SEEK_SET) != 0) {
                deviceFailed();
                return -1;
            }
            int written = 0;
            while (written < block->m_buf_offset) {
                int n = d.device->Write(block->memory + written, block->m_buf_offset - written);
                if (n <= 0) {
                    deviceFailed();
                    return -1;
                }
                written += n;
            }
        }
        // All of this comes before the release, after which another thread may take and assign the
        // block.
        block->reset();
        block->dropMemory();
        block->release();
    }
    return 0;
}

int CNFile::flush(int argument, void* object)
{
    Infra::CGuard io(m_internal->ioLock);
    if (writeMarked() != 0) {
        return 0;
    }
    // A failed flush does not get here: the owner has had msgIoError instead of the writer's
    // message.
    if (argument == 1 && object == nullptr) {
        NotifyWriter();
    }
    return 1;
}

void CNFile::fill()
{
    Internal& d = *m_internal;
    Infra::CGuard io(d.ioLock);
    // Bytes written behind but not yet on disk would be read back stale.
    if (writeMarked() != 0) {
        return;
    }
    bool filled = false;
    for (auto& owned : d.blocks) {
        CFileBlock* block = owned.get();
        if (block->getState() != CFileBlock::stateFill) {
            continue;
        }
        block->needMemory();
        if (d.device->Seek(block->m_file_offset, SEEK_SET) != 0) {
            block->endFill(false);
            deviceFailed();
            return;
        }
        // Short reads are joined until the block is full. One that ends early has met the end of
        // the file, and got then tells how many bytes are valid.
        int32_t got = 0;
        while (got < block->capacity) {
            int n = d.device->Read(block->memory + got, block->capacity - got);
            if (n < 0) {
                block->endFill(false);
                deviceFailed();
                return;
            }
            if (n == 0) {
                block->endOfFile = true;
                break;
            }
            got += n;
        }
        // Set while the block is still busy, since endFill opens it to the other threads, or
        // forgets it if a write has covered it meanwhile.
        block->m_buf_offset = got;
        block->dirty = false;
        block->endFill(true);
        filled = true;
    }
    if (filled) {
        // Lowered before the message, because Read leaves the blocks alone while it is set and a
        // reader woken early would get nothing.
        d.fillRunning = false;
        NotifyReader();
    }
}

void CNFile::Close()
{
    Internal& d = *m_internal;
    // The exchange lets only the first call through, from whichever thread it comes, so the flush
    // and the close are posted once.
    if (d.closing.exchange(true)) {
        return;
    }
    if (!IsBuffered()) {
        closeDevice();
        CNetHandler::Close();
        return;
    }
    {
        Infra::CGuard position(d.positionLock);
        flushAll();
    }
    // Posted after the flush, so that the bytes still held go out before the device is closed.
    FileThreadPool::PostJob(this, FileThreadPool::jobClose, 1, nullptr);
}

void CNFile::closeNow()
{
    // Here, behind the file's last flush, and not in handle_closed: at the
    // reactor's teardown its closes no longer run, the file threads' last
    // jobs still do.
    closeDevice();
    CNetHandler::Close();
}

void CNFile::closeDevice()
{
    // Waits for a fill or flush in progress. A second call finds the pointer null and does
    // nothing, as happens when handle_closed follows closeNow.
    Infra::CGuard io(m_internal->ioLock);
    if (m_internal->device != nullptr) {
        m_internal->device->Close();
        m_internal->device = nullptr;
    }
}

int CNFile::handle_closed(CNetHandler*)
{
    // Gives the blocks' memory back to the pool. The file deletes itself last, and nothing of it
    // may be used afterwards.
    m_internal->blocks.clear();
    closeDevice();
    delete this;
    return -1;
}

} // namespace NetFramework
} // namespace Orvik
