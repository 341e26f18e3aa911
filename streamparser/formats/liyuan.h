// Liyuan streams (type 147): "NWJK" frames with a 16-byte header, the
// payload of length-prefixed H.264 units and an "nwjk" trailer; video
// frames are rebuilt as an H.264 stream behind a copy of the frame. Driven
// by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CLiyuanStream : public COtherMakerStream {
public:
    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_LIYUAN; }
    bool IsFrameStart(uint32_t window) override { return window == 0x4E574A4B; }
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override { return window == 0x6E776A6B; }

private:
    CSPBuffer m_assembly;
    CSPDataList m_dataList;
    CFrameHelper m_helper;
};

} // namespace StreamParser
} // namespace Orvik
