// Received RTCP through the parser's walk, and received RTP through the data
// sink's loss counting, whose reception report is then written and read
// back. The first byte picks the compound rule and the track; the rest is
// cut into packets, each behind a two-byte length, every one also given to
// the RTCP walk.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/data/DataSink.h"
#include "streamsvr/protocol/RtcpParser.h"

using namespace Orvik::StreamSvr;

namespace {

void onFrame(int, CMediaFrame&) { }

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

uint32_t get32(const uint8_t* at) { return static_cast<uint32_t>(get16(at)) << 16 | get16(at + 2); }

// The senders of the RTP packets the sink counts in one buffer, in order: a
// bare packet, or "$" packets walked until one is cut off by the end.
std::vector<uint32_t> sendersOf(const uint8_t* data, size_t size)
{
    std::vector<uint32_t> senders;
    if (size > 0 && data[0] == '$') {
        for (size_t at = 0; size - at > 4 + 12;) {
            size_t length = get16(data + at + 2);
            if (length > size - at - 4) {
                break;
            }
            if (length >= 12 && data[at + 4] >> 6 == 2) {
                senders.push_back(get32(data + at + 12));
            }
            at += 4 + length;
        }
    } else if (size >= 12 && data[0] >> 6 == 2) {
        senders.push_back(get32(data + 8));
    }
    return senders;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    bool compoundRule = (data[0] & 0x80) != 0;
    int track = data[0] % CDataSink::trackCount;
    CRtcpParser parser(0x01020304);
    CDataSink* sink = new CDataSink;
    SdpInfo sdp;
    sink->attach(transformatRtp, CDataSink::DataProc(&onFrame));
    StreamSvrFuzz::check(sink->init(transformatRtp, &sdp, TransformatCreateProc(), true) == 0);
    int32_t lostBefore = 0;
    uint32_t ssrcBefore = 0;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t length = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
        at += 2;
        const uint8_t* packet = data + at;
        at += length;

        int bye = -1;
        std::vector<uint32_t> leaving;
        int count = parser.parseData(packet, static_cast<int>(length), &bye, compoundRule, &leaving);
        StreamSvrFuzz::check(count >= 0 && static_cast<size_t>(count) <= length / 4);
        StreamSvrFuzz::check(bye == 0 || bye == 1);
        StreamSvrFuzz::check(leaving.size() <= 31 && (bye == 1 || leaving.empty()));

        CMediaFrame frame(length + 1, CMediaFrame::memoryPacket);
        frame.resize(length);
        if (length > 0) {
            std::memcpy(frame.getBuffer(), packet, length);
        }
        StreamSvrFuzz::check(sink->putPacket(track, frame) == 0);
        TrackInfo info;
        StreamSvrFuzz::check(sink->getTrackInfo(track, info) == 0);
        // Lost since the last read: the growth of the total, which each new
        // sender starts again, also one that comes and goes within a buffer.
        for (uint32_t sender : sendersOf(packet, length)) {
            if (sender != ssrcBefore) {
                lostBefore = 0;
                ssrcBefore = sender;
            }
        }
        StreamSvrFuzz::check(info.ssrc == ssrcBefore);
        StreamSvrFuzz::check(info.valueA == info.valueB - lostBefore);
        lostBefore = info.valueB;
        CRtcpParser::ReceiverInfo report;
        StreamSvrFuzz::check(sink->getReceiverInfo(track, report) == 0);
        StreamSvrFuzz::check(report.fractionLost <= 255 && report.cumulativeLost <= 0xffffff);
        StreamSvrFuzz::check((report.highestSequence & 0xffff) == info.sequence);

        CRtcpParser writer(info.ssrc);
        writer.setReceiverInfo(&report);
        uint8_t buffer[600];
        int built = sizeof(buffer);
        StreamSvrFuzz::check(writer.buildReceiverReport(buffer, &built) == buffer);
        int byeAgain = -1;
        StreamSvrFuzz::check(parser.parseData(buffer, built, &byeAgain, true) == 2 && byeAgain == 0);
    }
    sink->stop();
    return 0;
}
