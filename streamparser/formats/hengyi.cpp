/*
 * Looks for the file header before any frame is parsed, then leaves the cutting to the base class.
 * searchFileHeader runs on each pass until m_settled is set, either by a complete file header or
 * by a frame code met first. ParseHeader later takes the sound's sample rate and the video's frame
 * rate from the stored m_fileHeader bytes.
 */
#include "streamparser/formats/hengyi.h"

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 22 };

} // namespace

bool CHengYiStream::searchFileHeader(CLogicData* input)
{
    const int size = input->GetSize();
    // Seeded with ones so that no code can match before its four bytes have been read.
    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; i < size; ++i) {
        window = window << 8 | input->GetByte(i);
        if (window == 0x000001C6) {
            const int at = i - 3;
            if (size - at < fileHeaderBytes) {
                // Keeps the input from the code onward, so the next pass finds the header again
                // with more bytes behind it.
                input->SaveRemain(at);
                return false;
            }
            for (int k = 0; k < fileHeaderBytes; ++k) {
                m_fileHeader[k] = input->GetByte(at + k);
            }
            m_settled = true;
            return true;
        }
        if (window == 0x000001C7) {
            m_settled = true;
            return true;
        }
    }
    // A code may be split between passes, such as 00 00 01 at the end and C6 at the next start, so
    // the last three bytes are kept.
    input->SaveRemain(size > 3 ? size - 3 : 0);
    return false;
}

int32_t CHengYiStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (!m_settled && !searchFileHeader(input)) {
        return SP_OK;
    }
    return CStreamParseBase::ParseData(input, callback);
}

bool CHengYiStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerBytes) {
        return false;
    }
    frame->stream_type = SP_STREAM_HENGYI;
    const uint8_t kind = input->GetByte(start + 4);
    // An unknown kind yields an error record covering just the 4 code bytes.
    if (kind != 1 && kind != 2 && kind != 8) {
        frame->frame_length = 4;
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    // M counts from byte 18; fewer than 4 leaves no body.
    if (!takeFrame(input, start, int64_t(le32(input, start + 14)) + 18, headerBytes, frame)) {
        return false;
    }
    // A record already marked bad gets no media fields and uses up no sequence number.
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    if (kind == 8) {
        frame->frame_type = SP_FRAME_AUDIO;
        // Low byte first: 40 1F gives 8000.
        frame->sample_rate = m_fileHeader[12] | m_fileHeader[13] << 8;
        frame->channels = 1;
        frame->bits_per_sample = 16;
        frame->sequence = m_audioFrames++;
        return true;
    }
    fillVideo(frame);
    const int rate = m_fileHeader[10] | m_fileHeader[11] << 8;
    if (rate != 0) {
        frame->frame_rate = rate;
    }
    applyCache(frame);
    frame->sequence = m_videoFrames++;
    return true;
}

void CHengYiStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    checkNextSync(input, start, frame);
}

} // namespace StreamParser
} // namespace Orvik
