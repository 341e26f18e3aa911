/*
 * Opens a media file, has a reader index it on a second thread and answers queries on the index
 * while it grows. Open prepares the entry array, the file and the reader, then starts the thread.
 * Run hands the file to the reader, which reports frames back through OnIndex, and ends with one
 * last callback. A range has to be set before Open, because Run looks at it as soon as the thread
 * starts. Frames are re-read later through the reader, found by their file offset.
 */
#include "streamparser/core/FileAnalyzer.h"

#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/StreamTypeDetector.h"
#include "streamparser/formats/registry.h"

namespace Orvik {
namespace StreamParser {

// Default for readers that have no use for a key: it is ignored and reported as accepted.
int32_t IFileAnalzyer::SetKey(int32_t, const uint8_t*, int32_t)
{
    return SP_OK;
}

// Passes the base library's thread procedure on to the owner's Run. The owner pointer is borrowed,
// so the owner has to outlive the body; Join sees to that.
class CSPThread::CBody : public Infra::CThread {
public:
    explicit CBody(CSPThread* owner)
        : Infra::CThread("SPIndex")
        , m_owner(owner)
    {
    }

    void threadProc() override
    {
        m_owner->Run();
        m_owner->m_running = false;
    }

private:
    CSPThread* m_owner;
};

CSPThread::CSPThread() = default;

// By now the derived part is gone, so a class that implements Run must join in its own destructor,
// as CFileAnalyzer does. The Join here then returns at once.
CSPThread::~CSPThread()
{
    Join();
}

bool CSPThread::Start()
{
    m_body.reset(new (std::nothrow) CBody(this));
    if (m_body == nullptr) {
        return false;
    }
    // Set before the thread exists: a short body may end and clear the flag before CreateThread
    // returns, and setting it afterwards would mark a finished body as running.
    m_running = true;
    if (!m_body->CreateThread()) {
        m_running = false;
        m_body.reset();
        return false;
    }
    m_started = true;
    return true;
}

// Returns true at once when nothing was started or the body was already joined, so it can be
// called repeatedly. Afterwards the object is back in its unstarted state.
bool CSPThread::Join()
{
    if (!m_started) {
        return true;
    }
    // Waited for while the body's class still stands: a body not yet
    // begun would otherwise start on a half-destroyed thread object.
    if (m_running) {
        m_body->DestroyThread();
    }
    m_body.reset();
    m_started = false;
    m_running = false;
    return true;
}

bool CSPThread::IsCallingThread() const
{
    return m_body != nullptr && m_body->getThreadID() == Infra::CThread::getCurrentThreadID();
}

// The order matters: m_closed silences the callbacks, Stop makes the reader leave its loop, and
// Join waits for the thread. Only then are the index, the map and the reader released, since the
// thread uses them until it ends.
CFileAnalyzer::~CFileAnalyzer()
{
    m_closed = true;
    if (m_reader != nullptr) {
        m_reader->Stop();
    }
    Join();
    if (m_file && m_file->IsOpen()) {
        m_file->Close();
    }
    m_user = nullptr;
    m_indexCallback = nullptr;
    m_index.reset();
    m_offsetMap.clear();
    m_reader.reset();
}

// A negative start or length leaves the earlier range in place and still answers SP_OK. The
// initial start of -1 means the whole file.
int32_t CFileAnalyzer::SetRange(int64_t start, int64_t length)
{
    if (start >= 0 && length >= 0) {
        m_rangeStart = start;
        m_rangeLength = length;
    }
    return SP_OK;
}

// Failures are both returned and kept for GetLastError. The index lock is held to the end, so the
// new thread cannot store its first entry before Open is done.
int32_t CFileAnalyzer::Open(int32_t type, const char* path, IndexProc indexCallback,
    FileInfoProc infoCallback, void* user)
{
    CSPAutoMutexLock guard(&m_indexLock);
    m_user = user;
    m_indexCallback = indexCallback;
    m_infoCallback = infoCallback;
    m_streamType = type;
    m_detectInput.Init(0);
    m_count = 0;
    m_capacity = firstCapacity;
    m_index.reset(new (std::nothrow) SP_INDEX_ENTRY[firstCapacity]);
    if (m_index == nullptr) {
        m_capacity = 1;
        m_error = SP_ERR_MEMORY;
        return SP_ERR_MEMORY;
    }
    m_file = CreateFileManipulate(path, IFileManipulate::modeRead);
    if (!m_file || !m_file->IsOpen()) {
        m_error = SP_ERR_FILE_OPEN;
        return SP_ERR_FILE_OPEN;
    }
    if (!createReader()) {
        m_error = SP_ERR_STREAM_TYPE;
        return SP_ERR_STREAM_TYPE;
    }
    if (!Start()) {
        m_error = SP_ERR_THREAD;
        return SP_ERR_THREAD;
    }
    return SP_OK;
}

// Makes the reader for the given type, or for type 0 detects the type from the file's content
// first.
bool CFileAnalyzer::createReader()
{
    m_reader.reset();
    if (!m_file || !m_file->IsOpen()) {
        return false;
    }
    if (m_streamType != 0) {
        m_reader.reset(CreateFileAnalyzer(m_streamType));
    } else {
        CStreamTypeDetector detector;
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[detectBlock]());
        if (block == nullptr) {
            m_error = SP_ERR_MEMORY;
            return false;
        }
        int32_t type = 0;
        int64_t left = m_file->GetLength();
        // Blocks are fed until the detector names a type or the file runs out. A file of 2.5 MiB
        // gives blocks of 1048576, 1048576 and 524288 bytes; after them left is 0, n becomes 0 and
        // detection fails.
        while (type == 0) {
            const int64_t n = left > 0 ? m_file->Read(block.get(), left < detectBlock ? left : int64_t(detectBlock)) : 0;
            left -= n;
            if (n <= 0) {
                m_error = SP_ERR_STREAM_TYPE;
                return false;
            }
            m_detectInput.SetInputData(block.get(), static_cast<int>(n));
            type = detector.DetectStreamType(&m_detectInput);
        }
        m_detectInput.Clear();
        m_streamType = type;
        m_reader.reset(CreateFileAnalyzer(type));
        // Detection has moved the read position, and a whole-file parse reads on from wherever the
        // file stands, so without this the first frames would be missed.
        m_file->Seek(0, 0);
    }
    if (m_reader == nullptr) {
        return false;
    }
    // Hands over a key that was set before the reader existed.
    m_reader->SetKey(m_keyType, m_key.data(), static_cast<int32_t>(m_key.length()));
    return true;
}

// A negative start parses the whole file and a positive length parses the range. A range of length
// 0 parses nothing and counts as success.
int32_t CFileAnalyzer::Run()
{
    int32_t result = SP_OK;
    if (m_reader == nullptr) {
        result = SP_ERR_STREAM_TYPE;
    } else if (m_rangeStart < 0) {
        result = m_reader->ParseFile(&m_file, this);
    } else if (m_rangeLength > 0) {
        result = m_reader->ParseRange(&m_file, this, m_rangeStart, m_rangeLength);
    }
    // Set before the end is told: a caller that asks for the error on the
    // last callback must not read success.
    m_error = result;
    // Null frame and index pointers with progress 100 mark the end. This call is made after a
    // failed run too, so the receiver has to ask for the error to tell them apart.
    if (m_indexCallback != nullptr && !m_closed) {
        m_indexCallback(this, nullptr, nullptr, 100, m_user);
    }
    if (m_file && m_file->IsOpen()) {
        m_file->Close();
    }
    // Checked after the last callback, so a DeleteWhenIndexed call made inside that callback is
    // still seen.
    if (m_deleteWhenIndexed) {
        // This thread cannot wait for itself: another deletes the analyzer,
        // which waits for this thread to end.
        try {
            std::thread([this] { delete this; }).detach();
        } catch (const std::system_error&) {
        }
    }
    return result;
}

void CFileAnalyzer::DeleteWhenIndexed()
{
    m_closed = true;
    m_deleteWhenIndexed = true;
    if (m_reader != nullptr) {
        m_reader->Stop();
    }
}

// Stores one frame and then tells the caller. Frames with a status other than the three accepted
// ones are passed over with SP_OK, so the reader goes on. The lock is released before the
// callback, so other threads can query the index while it runs.
int32_t CFileAnalyzer::OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t status = frame->parse_status;
    if ((status != SP_STATUS_OK && status != SP_STATUS_DATA_CHECK && status != SP_STATUS_PICTURE_CHECK) || m_closed) {
        return SP_OK;
    }
    {
        // Readers on the caller's thread see whole entries only.
        CSPAutoMutexLock guard(&m_indexLock);
        if (m_index == nullptr) {
            return SP_ERR_MEMORY;
        }
        if (m_count == m_capacity) {
            // Capacity doubles from 1000. The 64-bit product catches the int32_t limit: 2097152000
            // entries still fit, the next doubling to 4194304000 does not and gives SP_ERR_MEMORY.
            // The entries already held stay valid on failure.
            const int64_t grown = int64_t(m_capacity) * 2;
            std::unique_ptr<SP_INDEX_ENTRY[]> larger(grown <= INT32_MAX
                    ? new (std::nothrow) SP_INDEX_ENTRY[static_cast<size_t>(grown)]
                    : nullptr);
            if (larger == nullptr) {
                return SP_ERR_MEMORY;
            }
            memcpy(larger.get(), m_index.get(), sizeof(SP_INDEX_ENTRY) * static_cast<size_t>(m_count));
            m_index = std::move(larger);
            m_capacity = static_cast<int32_t>(grown);
        }
        SP_INDEX_ENTRY& entry = m_index[m_count];
        entry.index = *index;
        entry.frame = *frame;
        // When two frames have the same offset, both stay in the array but the offset leads to the
        // later one.
        m_offsetMap[index->frame_offset] = m_count;
        ++m_count;
    }
    int32_t progress = 0;
    GetProgress(&progress);
    return m_indexCallback != nullptr ? m_indexCallback(this, frame, index, progress, m_user) : SP_OK;
}

int32_t CFileAnalyzer::OnFileInfo(SP_FILE_INFO* info)
{
    if (m_infoCallback == nullptr || m_closed) {
        return 1;
    }
    return m_infoCallback(this, info, m_user);
}

// A null key, a length below 1 or a failed allocation ends with no key stored, though the type is
// still taken over.
int32_t CFileAnalyzer::SetKey(int32_t type, const uint8_t* key, int32_t length)
{
    m_keyType = type;
    if (key == nullptr || length <= 0 || m_key.Alloc(static_cast<uint32_t>(length)) != SP_OK) {
        m_key.Alloc(0);
    } else {
        m_key.Assign(key, static_cast<uint32_t>(length));
    }
    if (m_reader != nullptr) {
        m_reader->SetKey(m_keyType, m_key.data(), static_cast<int32_t>(m_key.length()));
    }
    return SP_OK;
}

int32_t CFileAnalyzer::GetProgress(int32_t* progress)
{
    if (progress == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // With no reader or an unknown format nothing will ever advance, so 100 keeps a polling caller
    // from waiting forever.
    if (m_error == SP_ERR_STREAM_TYPE || m_reader == nullptr) {
        *progress = 100;
        return SP_OK;
    }
    return m_reader->GetProgress(progress);
}

// Valid positions run from 0 to m_count - 1 at the time of the call. Either output may be null. An
// empty index leaves the last error untouched, while a bad position records it.
int32_t CFileAnalyzer::GetIndexEntry(int32_t n, SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    CSPAutoMutexLock guard(&m_indexLock);
    if (m_count == 0) {
        return SP_ERR_EMPTY;
    }
    if (n < 0 || n >= m_count) {
        m_error = SP_ERR_RANGE;
        return SP_ERR_RANGE;
    }
    if (index != nullptr) {
        *index = m_index[n].index;
    }
    if (frame != nullptr) {
        *frame = m_index[n].frame;
    }
    return SP_OK;
}

bool CFileAnalyzer::matches(const SP_INDEX_ENTRY& entry, int32_t flags)
{
    if (flags == -1) {
        return true;
    }
    const SP_FRAME_INFO& f = entry.frame;
    int32_t bit = 0;
    if (f.frame_type == SP_FRAME_VIDEO) {
        bit = f.frame_sub_type == SP_VIDEO_I ? 0x01 : f.frame_sub_type == SP_VIDEO_P ? 0x02 : f.frame_sub_type == SP_VIDEO_B ? 0x04 : 0;
    } else if (f.frame_type == SP_FRAME_AUDIO) {
        bit = 0x08;
    } else if (f.frame_type == SP_FRAME_DATA) {
        bit = 0x10;
    }
    return (flags & bit) != 0;
}

int32_t CFileAnalyzer::CountByFlags(int32_t flags, int32_t* count)
{
    if (count == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    CSPAutoMutexLock guard(&m_indexLock);
    int32_t n = 0;
    for (int32_t i = 0; i < m_count; ++i) {
        n += matches(m_index[i], flags) ? 1 : 0;
    }
    *count = n;
    return SP_OK;
}

// Writes matches packed from the front and stops at capacity, so count is the number written, not
// the number present. With entries I, P, P, I, flags 0x01 and capacity 2, it copies entries 0 and
// 3. Either array may be null.
int32_t CFileAnalyzer::GetEntriesByFlags(int32_t flags, SP_INDEX_INFO* indexes, SP_FRAME_INFO* frames, int32_t capacity,
    int32_t* count)
{
    if (count == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    CSPAutoMutexLock guard(&m_indexLock);
    int32_t n = 0;
    for (int32_t i = 0; i < m_count && n < capacity; ++i) {
        if (!matches(m_index[i], flags)) {
            continue;
        }
        if (indexes != nullptr) {
            indexes[n] = m_index[i].index;
        }
        if (frames != nullptr) {
            frames[n] = m_index[i].frame;
        }
        ++n;
    }
    *count = n;
    return SP_OK;
}

// Only frame_offset is read from the caller's record; both records are then overwritten with the
// stored ones. The lock is held during the file read, so callers take turns with the reader and
// new entries wait meanwhile.
int32_t CFileAnalyzer::ReadFrameByIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    CSPAutoMutexLock guard(&m_indexLock);
    if (index == nullptr || frame == nullptr) {
        m_error = SP_ERR_ARGUMENT;
        return SP_ERR_ARGUMENT;
    }
    auto found = m_offsetMap.find(index->frame_offset);
    if (found == m_offsetMap.end() || found->second >= m_count || m_reader == nullptr) {
        return SP_ERR_EMPTY;
    }
    *frame = m_index[found->second].frame;
    *index = m_index[found->second].index;
    return m_reader->ReadFrame(index, frame);
}

} // namespace StreamParser
} // namespace Orvik
