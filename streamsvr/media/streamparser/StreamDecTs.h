// The decoder of transport-stream packets: one 188-byte packet per Input,
// the frames of the stream's first elementary stream out, raw or as VXAV
// frames.
#pragma once

#include <cstdint>
#include <memory>

#include "streamsvr/media/streamparser/StreamDec.h"
#include "streamsvr/media/streamparser/StreamEnc.h"
#include "streamsvr/media/streamparser/Ts2Frame.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

namespace Orvik {
namespace StreamSvr {

// Used by one thread at a time: the transformat of its track.
class CStreamDecTs : public CStreamDec {
public:
    enum {
        inputNoDemuxer = 2,
        inputError = 4,        // the decoder was reset
        inputFrameWaiting = 5, // Output the previous frame first
    };

    // Destination raw frame or private frame (anything but 6 gives raw frames).
    CStreamDecTs(int src, int dst);
    ~CStreamDecTs() override;

    int Input(CMediaFrame& frame) override;
    CMediaFrame Output() override;
    void Reset() override;
    // Answers 0 and fills nothing.
    int GetStatis(float& bitRate, float& frameRate) override;
    void PrintInfo() override;

private:
    CMediaFrame make_orvik_frame();
    // Drops the frame handed out; what the demultiplexer took for the next frame stays.
    void takeFrame();

    int32_t m_dstType;
    std::unique_ptr<CTs2Frame> m_demux;
    CMediaFrame m_frame; // the packet of the last Input
    CVxavFrameBuilder m_builder;
    StreamStatis m_statis;
    int32_t m_lastState;
    uint32_t m_sequence;
};

} // namespace StreamSvr
} // namespace Orvik
