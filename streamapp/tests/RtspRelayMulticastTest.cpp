// The relay's pull of a remote channel over multicast: the live stream with
// the "Multicast" option asks the remote for its multicast stream and plays
// what the group carries. The program runs in a network namespace of its own
// whose loopback carries the group. The remote is our server sessions on the
// test host with a multicast entry for the channel (the rig's GStreamer
// server cannot be one here: its sockets keep its groups' datagrams off
// this host and hold the group's port alone); tshark at the remote is the
// oracle of what the pull asked for and of the group's datagrams.
#include "streamapp/streamsource/RtspStreamSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/tests/MulticastEntries.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using Orvik::Test::eventually;

const char group[] = "224.3.0.7";
const int groupPort = 41000;

std::string remoteClip()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=352x288:rate=25 -t 20 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p", "mp4");
    return clip;
}

// A subscriber that counts what it is given.
struct CFrameSink {
    std::atomic<int> frames{0};
    std::atomic<int> nulls{0};
    void onFrame(const Stream::CMediaFrame& frame) { frame.valid() ? ++frames : ++nulls; }
    Stream::IStreamSource::FrameProc proc() { return Stream::IStreamSource::FrameProc(&CFrameSink::onFrame, this); }
};

// The live relay stream of the remote device at that port.
Component::TComPtr<Stream::IStreamSource> openRemote(int port)
{
    initStreamAppRtspStreamSourceComponent();
    Component::ServerInfo info;
    info.ip = "127.0.0.1";
    info.port = port;
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<Stream::IStreamSource::IFactory*>(Component::getComponentFactory(
        Stream::IStreamSource::iid(), Component::ClassID{"Rtsp.MediaRealStream"}, info, client));
    if (factory == nullptr) {
        return Component::TComPtr<Stream::IStreamSource>();
    }
    Component::setThreadClientId(client);
    Component::IUnknown* object = Component::prepareNewObject(factory->createRealStream(0, 0, "Orvik"));
    return Component::TComPtr<Stream::IStreamSource>(
        Component::Detail::takeObject<Stream::IStreamSource>(object), client);
}

// One field of the RTSP packets the capture holds that match the filter,
// a line each.
std::string rtspField(const StreamSvr::Rig::CLoopbackCapture& capture, int port, const std::string& filter,
    const std::string& field)
{
    return Orvik::Test::commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" + std::to_string(port)
        + ",rtsp -Y '" + filter + "' -T fields -e " + field + " 2>/dev/null");
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

class RtspRelayMulticast : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        NetTest::startReactor();
    }
};

// The remote sends the channel to the group only for multicast sessions:
// frames reach the subscriber only if the pull asked for the group and
// joined it.
TEST_F(RtspRelayMulticast, ThePullAsksForTheGroupAndPlays)
{
    ServerTest::CServedHost host(remoteClip(), false);
    ServerTest::CServerConfig config;
    config.config.multicast.m_rtp_multicast = { MulticastTest::entryOf(group, groupPort) };
    config.apply();
    ServerTest::CTestRtspServer remote;
    StreamSvr::Rig::CLoopbackCapture capture(remote.port());
    ASSERT_TRUE(capture.start());
    StreamSvr::Rig::CLoopbackCapture media(groupPort, SOCK_DGRAM);
    ASSERT_TRUE(media.start());
    {
        Component::TComPtr<Stream::IStreamSource> stream = openRemote(remote.port());
        ASSERT_NE(nullptr, stream.get());
        ASSERT_TRUE(stream->setOptions(HostTest::json(R"({"TransType": "RtpOverUdp", "Multicast": true})")));
        CFrameSink sink;
        ASSERT_TRUE(stream->start(sink.proc()));
        // Two seconds of the clip's video from the group.
        EXPECT_TRUE(eventually([&] { return sink.frames > 50 || sink.nulls > 0; }, 60000)) << sink.frames;
        EXPECT_EQ(0, sink.nulls.load());
        EXPECT_TRUE(stream->stop(sink.proc()));
    }
    EXPECT_TRUE(eventually([&] { return remote.running() == 0; }, 60000));
    capture.finish();
    media.finish();

    std::string urls = rtspField(capture, remote.port(), "rtsp.method == \"DESCRIBE\"", "rtsp.url");
    ASSERT_FALSE(urls.empty());
    std::string url = urls.substr(0, urls.find('\n'));
    const std::string tail = "&unicast=false";
    ASSERT_GE(url.size(), tail.size()) << url;
    EXPECT_EQ(tail, url.substr(url.size() - tail.size())) << url;
    // Every track set up for the group, and the remote's answers naming it.
    std::string asked = rtspField(capture, remote.port(),
        "rtsp.method == \"SETUP\" && tcp.dstport == " + std::to_string(remote.port()), "rtsp.transport");
    std::string answered = rtspField(capture, remote.port(),
        "rtsp.status == 200 && rtsp.transport && tcp.srcport == " + std::to_string(remote.port()), "rtsp.transport");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), std::count(answered.begin(), answered.end(), '\n'))
        << asked << answered;
    for (const std::string& line : lines(asked)) {
        EXPECT_NE(std::string::npos, line.find("multicast")) << line;
        EXPECT_EQ(std::string::npos, line.find("unicast")) << line;
    }
    for (const std::string& line : lines(answered)) {
        EXPECT_NE(std::string::npos, line.find("multicast")) << line;
        EXPECT_NE(std::string::npos, line.find(std::string("destination=") + group)) << line;
    }
    // What played came over the group.
    std::string datagrams = Orvik::Test::commandOutput("/usr/bin/tshark -r " + media.path() + " -Y 'ip.dst == "
        + group + " && udp.dstport == " + std::to_string(groupPort) + "' 2>/dev/null");
    EXPECT_GE(std::count(datagrams.begin(), datagrams.end(), '\n'), 50);
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
