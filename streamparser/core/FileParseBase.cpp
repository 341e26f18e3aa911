/*
 * Feeds a file block by block to a demultiplexer and turns the frames it reports into index
 * entries with file offsets. While ParseData runs, the demultiplexer calls OnFrame, which takes
 * the frame's position from m_input, updates the file totals and passes the entry to the callback.
 * ReadFrame later fetches one indexed frame through a second file object, which parse opens, so it
 * works only after a parse has begun.
 */
#include "streamparser/core/FileParseBase.h"

#include <cstring>
#include <new>

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

// The demultiplexer may be null; parse then only calls BeforeBlock for each block.
CFileParseBase::CFileParseBase(IStreamAnalzyer* demux)
    : m_demux(demux)
{
    memset(&m_info, 0, sizeof(m_info));
}

CFileParseBase::~CFileParseBase() = default;

int32_t CFileParseBase::ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback)
{
    return parse(file, callback, false);
}

int32_t CFileParseBase::ParseRange(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback, int64_t start,
    int64_t length)
{
    if (file == nullptr || !*file) {
        return SP_ERR_ARGUMENT;
    }
    m_rangeStart = start;
    m_rangeLength = length;
    return parse(file, callback, true);
}

// Shared by whole-file and range runs. A whole-file run reads from the file's current position,
// while a range run seeks to its start first.
int32_t CFileParseBase::parse(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback, bool range)
{
    if (file == nullptr || !*file) {
        return SP_ERR_ARGUMENT;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockBytes]);
    if (block == nullptr || m_input.Init(0x200000) != SP_OK || (m_demux != nullptr && m_demux->Init() != SP_OK)) {
        return SP_ERR_MEMORY;
    }
    IFileManipulate* f = file->get();
    m_callback = callback;
    const int64_t length = f->GetLength();
    // A range longer than the file is cut to the file's length.
    m_total = range && length > m_rangeLength ? m_rangeLength : length;
    if (!range) {
        m_info.file_length = static_cast<uint32_t>(length);
    }
    m_progress = 0;
    // A second object on the same path, so that re-reading a frame does not move the position the
    // indexing loop reads from.
    m_frameReader = CreateFileManipulate(f->GetFileName(), IFileManipulate::modeRead);
    if (range) {
        f->Seek(m_rangeStart, 0);
    }
    const int64_t divisor = range ? m_rangeLength : m_total;
    int64_t remaining = m_rangeLength;
    int32_t result = SP_OK;
    while (!m_stop) {
        // Never asked past the end: the file reports a short read as an
        // error.
        const int64_t inFile = length - (range ? m_rangeStart : 0) - m_fed;
        // The smaller of what the range still wants and what the file still holds. For a file of
        // 1000 bytes, start 600 and range length 500, inFile is 400, so 400 bytes are asked for
        // and the next round ends the loop.
        const int64_t left = range && remaining < inFile ? remaining : inFile;
        const int64_t ask = left >= blockBytes ? int64_t(blockBytes) : left;
        const int64_t n = ask > 0 ? f->Read(block.get(), ask) : 0;
        if (n <= 0) {
            break;
        }
        m_input.SetInputData(block.get(), static_cast<int>(n));
        // Called once the input holds the new block and before the demultiplexer sees it.
        BeforeBlock();
        if (m_demux != nullptr) {
            result = m_demux->ParseData(&m_input, this);
        }
        m_fed += n;
        remaining -= n;
        if (divisor != 0 && m_fed > 0) {
            // Counting one byte less keeps the value below 100 while the loop runs: 1000 of 1000
            // bytes fed gives 99. The 100 is set only after the end flush, when the last frames
            // have been indexed.
            m_progress = static_cast<int32_t>(static_cast<double>(m_fed - 1) * 100 / static_cast<double>(divisor));
        }
    }
    // The end flush, then marker bytes that let the other formats see their last frame's end: without
    // them the last frame of every file is lost. In this order, no frame takes the marker in.
    if (m_demux != nullptr) {
        m_demux->ParseEnd(&m_input, this);
    }
    memset(block.get(), 0xFF, 4);
    m_input.SetInputData(block.get(), 4);
    if (m_demux != nullptr) {
        result = m_demux->ParseData(&m_input, this);
    }
    if (!range && m_callback != nullptr) {
        // count adds up milliseconds; the file record is handed out in whole seconds. 500 frames
        // at rate 25 give 20000, so 20.
        m_info.duration = static_cast<int32_t>(static_cast<uint32_t>(m_info.duration) / 1000);
        m_callback->OnFileInfo(&m_info);
    }
    m_fed = m_total;
    m_progress = 100;
    return result;
}

int32_t CFileParseBase::GetProgress(int32_t* progress)
{
    if (progress == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *progress = m_progress;
    return SP_OK;
}

// The flag is looked at between blocks: the block in hand is finished, and the end flush and file
// information still follow.
int32_t CFileParseBase::Stop()
{
    m_stop = true;
    return SP_OK;
}

// Answers SP_OK whatever the index callback returned, so a refused entry does not stop the
// demultiplexer.
int32_t CFileParseBase::OnFrame(const SP_FRAME_INFO* frame)
{
    indexFrame(frame, true);
    return SP_OK;
}

// Passing false for counted indexes a frame without adding it to the file totals.
void CFileParseBase::indexFrame(const SP_FRAME_INFO* frame, bool counted)
{
    int64_t body = 0;
    int64_t start = 0;
    m_input.GetFrameFilePos(&body, &start);
    SP_INDEX_INFO index;
    memset(&index, 0, sizeof(index));
    // Positions from m_input count from the first byte fed, so the range start is added to make
    // them file offsets: 100 in a range starting at 4096 becomes 4196.
    index.body_offset = body + m_rangeStart;
    index.frame_offset = start + m_rangeStart;
    if (counted) {
        count(*frame);
    }
    if (m_callback != nullptr) {
        // The callback takes a record it may change, so it gets a copy and the demultiplexer's own
        // stays as it was.
        SP_FRAME_INFO copy = *frame;
        m_callback->OnIndex(&index, &copy);
    }
}

// The longest frame is taken over all counted frames, damaged ones included; the other totals take
// only frames with status OK.
void CFileParseBase::count(const SP_FRAME_INFO& frame)
{
    if (static_cast<uint32_t>(frame.frame_length) > static_cast<uint32_t>(m_info.max_frame_length)) {
        m_info.max_frame_length = frame.frame_length;
    }
    if (frame.parse_status != SP_STATUS_OK) {
        return;
    }
    if (frame.frame_type == SP_FRAME_AUDIO) {
        ++m_info.audio_frames;
    } else if (frame.frame_type == SP_FRAME_VIDEO) {
        ++m_info.video_frames;
        if (frame.frame_sub_type == SP_VIDEO_I) {
            ++m_info.key_frames;
            m_frameRate = frame.frame_rate;
        }
        if (m_frameRate != 0) {
            m_info.duration = static_cast<int32_t>(static_cast<uint32_t>(m_info.duration) + 1000 / m_frameRate);
        }
    }
}

// Loads the frame's bytes into m_read. The record's pointers are cleared before any check, so a
// failed call leaves null rather than stale addresses. Copies from an earlier call are dropped
// here, so their pointers must not be used afterwards.
int32_t CFileParseBase::readFrameBytes(const SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    m_copies.Clear();
    if (frame != nullptr) {
        frame->frame = nullptr;
        frame->body = nullptr;
    }
    if (index == nullptr || frame == nullptr || frame->frame_length < 1) {
        return SP_ERR_ARGUMENT;
    }
    if (m_read.Reserve(static_cast<uint32_t>(frame->frame_length)) != 0) {
        return SP_ERR_MEMORY;
    }
    // A file cut shorter since it was indexed, or no run yet: no bytes of
    // another frame, or none at all, go out as this one.
    if (!m_frameReader || !m_frameReader->Seek(index->frame_offset, 0)
        || m_frameReader->Read(m_read.data(), frame->frame_length) != frame->frame_length) {
        return SP_ERR_FILE_READ;
    }
    return SP_OK;
}

int32_t CFileParseBase::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    const int32_t result = readFrameBytes(index, frame);
    if (result != SP_OK) {
        return result;
    }
    // Where the body begins inside the frame: body offset 5024 and frame offset 5000 give 24. A
    // value equal to the frame length is allowed and means an empty body.
    const int64_t bodyAt = index->body_offset - index->frame_offset;
    if (bodyAt < 0 || bodyAt > frame->frame_length) {
        return SP_ERR_ARGUMENT;
    }
    frame->frame = m_copies.AddCopy(m_read.data(), frame->frame_length);
    frame->body = frame->frame != nullptr ? frame->frame + bodyAt : nullptr;
    // A body the frame's bytes do not hold whole (a format whose streamed
    // body lies elsewhere) is handed out as far as they go.
    if (frame->body_length < 0 || frame->body_length > frame->frame_length - bodyAt) {
        frame->body_length = static_cast<int32_t>(frame->frame_length - bodyAt);
    }
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
