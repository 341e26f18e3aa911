/*
 * Cuts a byte stream into frames by three start words: two kinds of block with a fixed size, and
 * video with a length field in its header. IsFrameStart must run before ParseHeader, because the
 * start word it stores selects how the frame is measured.
 */
#include "streamparser/formats/tdwy.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t { video = 0x00000002, information = 0x00011600, audio = 0x0001A000 };
enum { videoHeader = 32, audioFrame = 324, informationFrame = 48 };

} // namespace

bool CTdwyStream::IsFrameStart(uint32_t window)
{
    if (!IsSyncWord(window)) {
        return false;
    }
    m_lastStart = window;
    return true;
}

bool CTdwyStream::IsSyncWord(uint32_t window)
{
    return window == video || window == information || window == audio;
}

bool CTdwyStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int buffered = input->GetSize() - start;
    if (m_lastStart == audio || m_lastStart == information) {
        const int length = m_lastStart == audio ? int(audioFrame) : int(informationFrame);
        // The next start word is waited for too.
        if (buffered < length + 4 || !takeFrame(input, start, length, 4, frame)) {
            return false;
        }
        frame->frame_type = m_lastStart == audio ? SP_FRAME_AUDIO : SP_FRAME_NONE;
        return true;
    }
    if (buffered < videoHeader) {
        return false;
    }
    // Widened to 64 bits before the header is added, so a length field near 2^32 cannot wrap. A
    // field of 1000 gives a 1032-byte frame, waited for until 1036 bytes are buffered; a length
    // above maxFrameBytes is not waited for.
    const int64_t length = int64_t(le32(input, start + 20)) + videoHeader;
    if (length <= maxFrameBytes && buffered < length + 4) {
        return false;
    }
    if (!takeFrame(input, start, length, videoHeader, frame)) {
        return false;
    }
    fillVideo(frame);
    applyCache(frame);
    frame->sequence = static_cast<int32_t>(le32(input, start + 12));
    frame->timestamp = static_cast<int32_t>(le32(input, start + 16));
    return true;
}

void CTdwyStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    checkNextSync(input, start, frame);
}

} // namespace StreamParser
} // namespace Orvik
