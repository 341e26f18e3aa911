// RTP and RTCP datagrams into receiving media sessions over the independent
// channel: each data channel reads one end of a datagram socket pair, and
// its receive handler runs here as the receive thread would run it. Three
// sessions, set up and playing as the RTSP client leaves them after SETUP
// and PLAY over UDP (two tracks, RTP on 2 x track, RTCP on 2 x track + 1,
// VXAV frames attached), live for the whole run; the first byte picks one.
// The rest is cut into datagrams, each behind a byte naming its data channel
// and a two-byte length. Every datagram the transport takes reaches the
// session once; frames handed out are whole and bounded by what their track
// received; RTCP events carry at most the datagram. The sessions keep their
// state from input to input, as a session does from datagram to datagram.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/fuzz/UdpReceiveSupport.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/transport/TransportChannelIndepent.h"

using namespace Orvik::StreamSvr;
using StreamSvrFuzz::check;

namespace {

enum { trackCount = 2, dataChannels = 2 * trackCount };

const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

const char* const descriptions[] = {
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n",
    "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;"
    "indexdeltalength=3\r\na=control:trackID=1\r\n",
    "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\na=control:trackID=1\r\n",
};
const int sessionCount = sizeof(descriptions) / sizeof(descriptions[0]);

// What one session told during one input.
class CSessionRecord : public IMediaEventObserver {
public:
    int handleSdpEvent(int, SdpInfo*) override { return 0; }
    int handleStreamEvent(int event, EventParameter* param) override
    {
        if (event == streamEventPacketReceived) {
            ++packets;
        } else if (event == streamEventRtcpRecvTrack || event == streamEventReceiveRtcpBYE) {
            check(param != nullptr && param->mediaIndex >= 0 && param->mediaIndex < trackCount);
            check(param->length >= 0 && param->length <= EventParameter::dataSize);
            rtcpLengths.push_back(event == streamEventRtcpRecvTrack ? param->length : 0);
        }
        return 0;
    }

    void onFrame(int mediaIndex, CMediaFrame& frame)
    {
        check(mediaIndex >= 0 && mediaIndex < trackCount);
        check(frame.valid() && frame.getBuffer() != nullptr && frame.size() > 0);
        // Codec headers the depacketizer adds (start codes, ADTS, JPEG
        // tables, the VXAV wrapping) stay within a few bytes per input byte;
        // a frame may hold packets of earlier inputs.
        check(frame.size() <= 4 * received[mediaIndex] + 4096);
        ++frames;
    }

    int packets = 0;
    int frames = 0;
    std::vector<int> rtcpLengths;
    // RTP bytes of each track since the session began.
    size_t received[trackCount] = {};
};

struct Session {
    CSessionRecord record;
    CTransportChannelIndepent* channel = nullptr;
    StreamSvrFuzz::DatagramPair pairs[dataChannels];
    CTransport* transports[dataChannels] = {};
    CMediaSession* session = nullptr;

    explicit Session(const char* description)
    {
        channel = CTransportChannelIndepent::create(0);
        session = CMediaSession::create(&record);
        check(channel != nullptr && session != nullptr);
        check(session->setTransport(channel, nullptr) == 0);
        for (int id = 0; id < dataChannels; ++id) {
            check(pairs[id].transportEnd != -1);
            check(channel->addDataChannel(pairs[id].transportEnd, id, nullptr, 0, true) == 0);
            transports[id] = channel->getDataChannel(id);
            check(transports[id] != nullptr);
        }
        MediaDataInfo info = {};
        info.flags = MediaDataInfo::flagReceiver;
        check(session->initDataInfo(&info) == 0);
        for (int index = 0; index < trackCount; ++index) {
            MediaTrackConfig config = {};
            config.mediaIndex = index;
            config.dataDirection = 1;
            config.rtpChannel = 2 * index;
            config.rtcpChannel = 2 * index + 1;
            config.pktType = transformatRtp;
            config.packetSize = 1460;
            config.sdpInfo = SdpInfo((head + description).c_str());
            config.sdpInfo.mediaSelection = 1;
            config.needRtcp = 1;
            int out[2] = {};
            check(session->configMedia(&config, out) == 0);
        }
        check(session->attachDataProc(transformatVX, CMediaSession::DataProc(&CSessionRecord::onFrame, &record)) == 0);
        PlayRequestInfo request = {};
        request.mediaIndex = -1;
        request.speed = 1.0;
        PlayResponseInfo response = {};
        check(session->playMedia(&request, &response) == 0);
    }
};

Session* sessions[sessionCount];

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    // No receiver report goes out during a run.
    CMediaSession::setRtcpPeriod(24 * 3600);
    for (int i = 0; i < sessionCount; ++i) {
        sessions[i] = new Session(descriptions[i]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Session& session = *sessions[data[0] % sessionCount];
    CSessionRecord& record = session.record;
    StreamSvrFuzz::DatagramReader reader{data, size, 1};
    int id = 0;
    const uint8_t* datagram = nullptr;
    size_t length = 0;
    while (reader.next(dataChannels, id, datagram, length)) {
        bool taken = length > 0 && length <= CTransportUdp::datagramSize;
        if (id % 2 == 0 && taken) {
            record.received[id / 2] += length;
        }
        record.packets = 0;
        record.rtcpLengths.clear();
        check(session.pairs[id].send(datagram, length));
        check(StreamSvrFuzz::receiveAll(session.transports[id]) == 0);

        check(record.packets == (taken ? 1 : 0));
        check(record.rtcpLengths.size() <= (id % 2 == 1 && taken ? 1u : 0u));
        for (int rtcp : record.rtcpLengths) {
            check(static_cast<size_t>(rtcp) <= length);
        }
    }
    return 0;
}
