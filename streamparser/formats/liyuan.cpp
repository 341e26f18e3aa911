/*
 * Cuts frames by the payload length in their header and rebuilds the video ones for an H.264
 * parser. ParseHeader copies the whole frame into m_assembly, lets CollectH264Nals append the
 * units behind it and keeps the result in m_dataList, so frame and body point into one block.
 * CheckBody then tests the trailer in the input itself.
 */
#include "streamparser/formats/liyuan.h"

#include <new>

#include "streamparser/core/ResultCode.h"
#include "streamparser/es/H264ESParser.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { headerBytes = 16, trailerBytes = 4 };

} // namespace

int32_t CLiyuanStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    // Frames of the last call point into these copies, so a receiver may count on them only until
    // the next ParseData.
    m_dataList.Clear();
    return CStreamParseBase::ParseData(input, callback);
}

bool CLiyuanStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (input->GetSize() - start < headerBytes) {
        return false;
    }
    const int32_t length = static_cast<int32_t>(le32(input, start + 4));
    if (!takeFrame(input, start, int64_t(length) + headerBytes + trailerBytes, headerBytes, frame)) {
        return false;
    }
    frame->stream_type = 0;
    if (frame->parse_status != SP_STATUS_OK) {
        return true;
    }
    // takeFrame counted the trailer in: a length of 100 makes a frame of 120 bytes and a body of
    // 104, cut to 100 here.
    frame->body_length = length;
    if (input->GetByte(start + 11) != 0x40) {
        return true;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->deinterlace = 2;
    frame->encode_type = SP_VIDEO_H264_ES;
    m_assembly.Clear();
    m_assembly.Write(frame->frame, static_cast<uint32_t>(frame->frame_length), false);
    CollectH264Nals(frame->body, length, &m_assembly);
    uint8_t* copy = m_dataList.AddCopy(m_assembly.data(), static_cast<int>(m_assembly.used()));
    if (copy != nullptr) {
        frame->frame = copy;
        // frame_length stays the size in the input, since CheckBody finds the trailer with it; the
        // units begin right behind that many copied bytes.
        frame->body = copy + frame->frame_length;
        frame->body_length = static_cast<int32_t>(m_assembly.used()) - frame->frame_length;
    }
    if (m_parser == nullptr) {
        m_parser.reset(new (std::nothrow) CH264ESParser);
    }
    if (m_parser != nullptr) {
        m_parser->ParseFrameInfo(frame->body, frame->body_length, frame);
        // Set again in case the parser wrote its own value.
        frame->encode_type = SP_VIDEO_H264_ES;
    }
    frame->sequence = m_videoFrames++;
    m_helper.FillKeyFrameInfo(frame);
    return true;
}

void CLiyuanStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int trailer = start + frame->frame_length - trailerBytes;
    const uint32_t window = le32(input, trailer);
    // The trailer reads as the bytes n w j k.
    if (window != 0x6B6A776E) {
        frame->body = nullptr;
        frame->frame = nullptr;
        frame->body_length = 0;
        frame->frame_length = 4;
        frame->parse_status = SP_STATUS_NO_HEADER;
    }
}

} // namespace StreamParser
} // namespace Orvik
