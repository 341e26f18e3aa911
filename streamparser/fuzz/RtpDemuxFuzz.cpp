// The RTP demultiplexer through a stream handle: the first 48 bytes are the
// SP_RTP_PARAM record, the rest length-prefixed packets (16-bit big-endian
// length), each packet a copy of its own; every frame's bytes are read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "streamparser/StreamParserApi.h"

using namespace Orvik::StreamParser;

namespace {

volatile uint8_t sink;

void drain(SP_HANDLE handle)
{
    SP_FRAME_INFO frame;
    while (SP_GetOneFrame(handle, &frame) == 0) {
        uint8_t sum = 0;
        for (int32_t i = 0; frame.frame != nullptr && i < frame.frame_length; ++i) {
            sum = static_cast<uint8_t>(sum + frame.frame[i]);
        }
        sink = sum;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(SP_RTP_PARAM)) {
        return 0;
    }
    SP_HANDLE handle = SP_CreateStreamParserByType(SP_STREAM_RTP, 0);
    if (handle == 0) {
        return 0;
    }
    SP_RTP_PARAM param;
    memcpy(&param, data, sizeof(param));
    // Small payload types and codes, so that packets meet their containers.
    param.rtp_payload_type &= 0x7F;
    param.rtp_audio_payload_type &= 0x7F;
    param.rtp_encode_type &= 0x3F;
    param.rtp_audio_encode_type &= 0x3F;
    param.size = sizeof(param);
    SP_SetRtpParam(handle, 0, &param, sizeof(param));
    std::vector<uint8_t> packet;
    for (size_t at = sizeof(param); at + 2 <= size;) {
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        length = std::min(length, size - at);
        packet.assign(data + at, data + at + length);
        SP_ParseData(handle, packet.empty() ? nullptr : packet.data(), static_cast<int32_t>(packet.size()));
        drain(handle);
        at += length;
    }
    SP_Close(handle);
    return 0;
}
