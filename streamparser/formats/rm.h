// RealMedia files read as a stream (type 30): the .RMF, PROP, MDPR chunks up
// to DATA once, then the data packets: RealVideo packets are joined into
// frames, RealAudio packets go out one by one. A packet whose length is
// below its own header is skipped as damaged. Driven by one thread at a
// time, its handle's.
#pragma once

#include <cstdint>

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class CRMStream : public CStreamParseBase, public CFrameHelper {
public:
    enum { packetHeaderBytes = 12, maxFrameBytes = 16 * 1024 * 1024 };

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_RM; }

    bool IsFrameStart(uint32_t) override { return true; }
    bool ParseHeader(CLogicData*, int, SP_FRAME_INFO*) override { return true; }
    void CheckBody(CLogicData*, int, SP_FRAME_INFO*) override { }
    bool IsSyncWord(uint32_t) override { return false; }

private:
    // False: the headers are not all buffered yet (the bytes from where
    // the search stopped are kept).
    bool searchHeaders(CLogicData* input);
    void readStreamHeader(const uint8_t* chunk, int length);
    void videoPacket(const uint8_t* packet, int length, uint32_t timestamp, uint8_t flags);
    void audioPacket(uint8_t* packet, int length, uint32_t timestamp);

    bool m_headersDone = false;
    int m_position = 0;
    int32_t m_audioEncode = 0;
    int32_t m_sampleRate = 0;
    int32_t m_bitsPerSample = 0;
    int32_t m_channels = 0;
    CSPBuffer m_audioCodecData;
    int32_t m_videoEncode = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_frameRate = 0;
    CSPBuffer m_assembly;
    CSPDataList m_dataList;
    // The assembled frame's announced length.
    int64_t m_announced = -1;
};

} // namespace StreamParser
} // namespace Orvik
