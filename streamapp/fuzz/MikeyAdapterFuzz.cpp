// Fuzzed bytes to the MIKEY adapter. Odd first byte: the rest is the SDP
// text of setParameter, with SETUP replies for the media indexes of bytes 1
// and 2. Even first byte: a device's fresh offer (an offer seen before is
// refused as a replay) sets the adapter up, and the rest is cut into frames
// (media index, length, bytes) for the frame operations, 6-byte '$' headers
// among them.
#include <cstdint>
#include <cstring>
#include <string>

#include "streamapp/mediaadapter/MikeyAdapter.h"
#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/protocol/mikey/Mikey.h"

using namespace Orvik::StreamApp;
using Orvik::StreamSvr::CMediaFrame;
using StreamSvrFuzz::check;

namespace {

const char psk[] = "fuzz-device-key";

std::string deviceSdp()
{
    Orvik::StreamSvr::CMikey device;
    device.setMikeyConfig(0, psk, sizeof(psk) - 1);
    device.addSender(0x1000);
    device.addSender(0x1001);
    char offer[2048];
    int32_t capacity = sizeof(offer);
    check(device.initiatorCreateMessage(offer, &capacity) == 0);
    return std::string("v=0\r\ns=device\r\na=key-mgmt:mikey ") + offer
        + "\r\na=audio-encrypt\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP "
          "8\r\na=sendonly\r\n";
}

void setUp(AdapterParameterInfo& parameter, EncryptInfo& encrypt, RtspInfo& rtsp, int first, int second)
{
    memset(&encrypt, 0, sizeof(encrypt));
    encrypt.encryptLevel = 2;
    memcpy(encrypt.psk, psk, sizeof(psk) - 1);
    encrypt.pskLen = sizeof(psk) - 1;
    for (int index : { first, second }) {
        RtspSetupReply reply;
        reply.mediaIndex = index;
        reply.transport.ssrc = static_cast<uint32_t>(0x1000 + index);
        reply.transport.clientPort[0] = 200;
        rtsp.setupReplies.push_back(reply);
    }
    parameter.rtspInfo = &rtsp;
    parameter.encryptInfo = &encrypt;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    CMikeyAdapter adapter;
    AdapterParameterInfo parameter;
    EncryptInfo encrypt;
    RtspInfo rtsp;
    if (data[0] & 1) {
        std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
        setUp(parameter, encrypt, rtsp, static_cast<int8_t>(data[1]), static_cast<int8_t>(data[2]));
        parameter.sdp = text.c_str();
        int result = adapter.setParameter(&parameter);
        check(result == 0 || result == -1 || result == -2);
        return 0;
    }
    setUp(parameter, encrypt, rtsp, 0, 1);
    std::string sdp = deviceSdp();
    parameter.sdp = sdp.c_str();
    check(adapter.setParameter(&parameter) == 0);
    const uint8_t* at = data + 1;
    const uint8_t* end = data + size;
    while (end - at >= 3) {
        int index = static_cast<int8_t>(at[0]) % 10;
        size_t length = static_cast<size_t>(at[1] << 8 | at[2]);
        at += 3;
        length = length < static_cast<size_t>(end - at) ? length : static_cast<size_t>(end - at);
        CMediaFrame frame(length, CMediaFrame::memoryPacket);
        if (length == 0 || !frame.valid()) {
            continue;
        }
        memcpy(frame.getBuffer(), at, length);
        frame.setType(at[0] & 1 ? 'I' : 'A');
        at += length;
        if (adapter.inputData(index, frame) == 1) {
            CMediaFrame out;
            int outputs = 0;
            while (adapter.getOutput(index, out) == 0) {
                check(++outputs == 1);
            }
        }
    }
    return 0;
}
