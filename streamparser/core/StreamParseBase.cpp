#include "streamparser/core/StreamParseBase.h"

#include <cstring>

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

bool IStreamAnalzyer::GetParam(const char*, int64_t*)
{
    return true;
}

bool IStreamAnalzyer::SetParam(const char*, int64_t)
{
    return true;
}

int32_t IStreamAnalzyer::Init()
{
    return SP_OK;
}

int32_t IStreamAnalzyer::ParseEnd(CLogicData*, IFrameCallBack*)
{
    return SP_OK;
}

int32_t IStreamAnalzyer::SetKey(int32_t, const uint8_t*, int32_t)
{
    return SP_OK;
}

int32_t CStreamParseBase::SetKey(int32_t, const uint8_t*, int32_t)
{
    return SP_OK;
}

void CStreamParseBase::OnFrame(SP_FRAME_INFO* frame)
{
    if (m_callback != nullptr) {
        m_callback->OnFrame(frame);
    }
}

void CStreamParseBase::SetFrameLength(int start, uint32_t, int position, SP_FRAME_INFO* frame)
{
    frame->frame_length = position - 3 - start;
}

bool CStreamParseBase::Resync(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    uint32_t window = 0xFFFFFFFF;
    int size = input->GetSize();
    for (int p = start + 4; p < size; ++p) {
        window = window << 8 | input->GetByte(p);
        if (IsSyncWord(window)) {
            SetFrameLength(start, window, p, frame);
            return true;
        }
    }
    return false;
}

int32_t CStreamParseBase::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    OnBegin();
    const int n = input->GetSize();
    uint32_t window = 0xFFFFFFFF;
    int last = 0;
    // The first byte after the last frame handed on in this pass.
    int frameEnd = 0;
    for (int i = 0; i < n; ++i) {
        window = window << 8 | input->GetByte(i);
        if (!IsFrameStart(window)) {
            last = i;
            continue;
        }
        const int start = i - 3;
        SP_FRAME_INFO frame;
        memset(&frame, 0, sizeof(frame));
        if (!ParseHeader(input, start, &frame)) {
            OnEnd();
            return input->SaveRemain(start);
        }
        if (frame.parse_status == SP_STATUS_OK) {
            CheckBody(input, start, &frame);
        }
        if (frame.parse_status == SP_STATUS_NO_HEADER) {
            if (!Resync(input, start, &frame)) {
                OnEnd();
                return input->SaveRemain(start);
            }
            frame.frame = input->GetData(start, frame.frame_length);
            frame.body = frame.frame;
        }
        // A format must never leave a frame shorter than one byte, or the
        // loop would meet the same start word again.
        i = i + frame.frame_length - 4;
        last = i;
        frameEnd = start + frame.frame_length;
        input->SetFramePos(start + (frame.body - frame.frame), start);
        OnFrame(&frame);
        window = 0xFFFFFFFF;
    }
    OnEnd();
    // The last three bytes may begin a start word. Of a frame handed on, at
    // most its last byte is scanned again: a skipped 4-byte start word kept
    // whole would be met and handed on once more in the next pass. Fewer
    // than four bytes are kept whole rather than lost.
    int keep = last >= 3 ? last - 3 : 0;
    if (keep < frameEnd - 1) {
        keep = frameEnd - 1;
    }
    return input->SaveRemain(keep);
}

} // namespace StreamParser
} // namespace Orvik
