// Fuzzed source descriptions into the multicast senders. Byte 0 picks the
// receiver: 0 a UDP multicast channel, 1 a TS multicast channel (each
// started on a live source that reports the description from its init, as
// the device's sources do), 2 a quick-multicast sender, given the
// description behind the "v=0" line the quick sender puts first. The bytes
// up to the first zero byte are the description, the rest a frame given to
// every track. The process runs in a network namespace of its own, so the
// groups reach no other host; where it cannot make one (no root) the
// senders send to 127.0.0.1 instead.
//
// A channel whose description does not parse never starts; a stopped
// channel leaves no source behind; the quick sender answers a count within
// the room it was given, with media indexes of its tracks.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/NetFramework/NetThread.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/server/MulticastService.h"
#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/data/LiveStreamSource.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/transport/quickmulticast/UdpStreamSender.h"

using StreamSvrFuzz::check;
using namespace Orvik;
using namespace Orvik::StreamApp;

namespace {

std::string s_description;
std::string s_destination = "224.1.2.4";
std::atomic<int> s_alive { 0 };

// The source of the current input: its description, then the frames the
// fuzzer hands it once the channel plays.
class CFuzzSource : public StreamSvr::ILiveStreamSource {
public:
    CFuzzSource() { ++s_alive; }
    ~CFuzzSource() override { --s_alive; }

    int init(const EventProc& proc) override
    {
        StreamSvr::SdpInfo info(s_description.c_str(), 0);
        proc(StreamSvr::streamEventInitSdpSuccess, &info);
        return 0;
    }
    int start(const FrameProc& proc) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames = proc;
        return 0;
    }
    int stop() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames = FrameProc();
        return 0;
    }
    int32_t getStreamValue() override { return 0; }
    int enableOneMedia(int) override { return 0; }
    int disableOneMedia(int) override { return 0; }
    int release() override
    {
        delete this;
        return 0;
    }

    void deliver(int mediaIndex, StreamSvr::CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_frames.empty()) {
            m_frames(mediaIndex, frame);
        }
    }

private:
    std::mutex m_lock;
    FrameProc m_frames;
};

CFuzzSource* s_source = nullptr;

StreamSvr::ILiveStreamSource* createSource(const char*)
{
    s_source = new CFuzzSource;
    return s_source;
}

StreamSvr::CMediaFrame frameOf(const std::string& payload)
{
    StreamSvr::CMediaFrame frame(payload.size(), StreamSvr::CMediaFrame::memoryPacket);
    frame.resize(payload.size());
    if (!payload.empty()) {
        memcpy(frame.getBuffer(), payload.data(), payload.size());
    }
    frame.setType('I');
    return frame;
}

void runChannel(CMulticastChannel& channel, const std::string& payload)
{
    MulticastItemConfig entry;
    entry.enable = false;
    entry.channel = 0;
    entry.streamType = "Main";
    entry.multicastAddr = s_destination;
    entry.port = 40000;
    entry.ttl = 1;
    channel.updateConfig(entry);
    s_source = nullptr;
    channel.start();
    StreamSvr::CSdpParser parser;
    if (parser.parse(s_description.c_str()) != 0) {
        check(!channel.started());
    }
    if (channel.started() && s_source != nullptr) {
        StreamSvr::CMediaFrame frame = frameOf(payload);
        for (int mediaIndex = 0; mediaIndex < 4; ++mediaIndex) {
            s_source->deliver(mediaIndex, frame);
        }
    }
    channel.stop();
    check(!channel.started());
    check(s_alive == 0);
}

void runQuickSender(const std::string& payload)
{
    IUdpStreamSender* sender = createUdpStreamSender(CUdpStreamSender::senderTypeUdp);
    std::string sdp = "v=0\r\n" + s_description;
    int indexes[9] = { 8, 8, 8, 8, 8, 8, 8, 8, 0x5a5a };
    int count = sender->attachSdp(sdp.c_str(), indexes, 8);
    check(count <= 8 && indexes[8] == 0x5a5a);
    StreamSvr::CMediaFrame frame = frameOf(payload);
    for (int trackId : { 0, 1 }) {
        if (count < 1) {
            break;
        }
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        check(fd >= 0);
        if (!sender->Attach(fd, trackId, s_destination.c_str(), 40000 + 2 * trackId, true)) {
            ::close(fd);
            continue;
        }
        for (int i = 0; i < count; ++i) {
            check(indexes[i] >= 0 && indexes[i] <= 8);
        }
        sender->sendFrame(trackId, frame);
    }
    sender->destroy();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    // The groups stay on this host: a namespace with only loopback, which
    // carries them.
    if (unshare(CLONE_NEWNET) != 0) {
        perror("MulticastSdpFuzz: no network namespace of its own, sending to 127.0.0.1: unshare");
        s_destination = "127.0.0.1";
    } else if (system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0) {
        // Nothing is sent then: the namespace has no other way out.
        fprintf(stderr, "MulticastSdpFuzz: cannot route the groups to loopback\n");
    }
    // The transports hand their sockets back on the reactor's threads.
    if (NetFramework::InitNetFramework(4, 0) != 0) {
        abort();
    }
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    config.liveStreamCreateProc = StreamSvr::CDataSource::LiveStreamCreateProc(&createSource);
    setRtspSvrSessionConfig(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1 || size > 16384) {
        return 0;
    }
    std::string rest(reinterpret_cast<const char*>(bytes + 1), size - 1);
    size_t zero = rest.find('\0');
    s_description = rest.substr(0, zero);
    std::string payload = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
    static CUdpMulticastChannel udp;
    static CTsMulticastChannel* ts = new CTsMulticastChannel;
    switch (bytes[0] % 3) {
    case 0:
        runChannel(udp, payload);
        break;
    case 1:
        runChannel(*ts, payload);
        break;
    default:
        runQuickSender(payload);
        break;
    }
    return 0;
}
