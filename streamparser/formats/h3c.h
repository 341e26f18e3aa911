// H3c streams (type 135): 24-byte packet headers starting 57 13 00 00;
// video packets are joined until the one marked last, sound packets go out
// one by one. Driven by one thread at a time, its handle's.
#pragma once

#include "streamparser/core/SPDataList.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

class CH3cStream : public COtherMakerStream {
public:
    CH3cStream();

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_H3C; }
    bool IsFrameStart(uint32_t window) override { return window == 0x57130000; }
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t window) override { return window == 0x58130000; }
    void OnFrame(SP_FRAME_INFO* frame) override;

private:
    CSPBuffer m_assembly;
    CSPDataList m_dataList;
    bool m_last = false;
    uint8_t m_kind = 0;
};

} // namespace StreamParser
} // namespace Orvik
