// The RTSP multicast channel and service, and the server sessions of a
// multicast URL sharing one: the channel's own rules with observers of the
// test's own, then ffmpeg clients and raw RTSP clients (also through the
// HTTP tunnel) in a network namespace of the test's own, where the groups
// are routed to loopback.
#include "streamapp/rtsp/server/RtspMulticastService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/GroupListener.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/MulticastEntries.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using ServerTest::CRawClient;
using ServerTest::CServedHost;
using ServerTest::CServerConfig;
using ServerTest::CTestRtspServer;
using ServerTest::CTunnelServer;
using MulticastTest::CGroupListener;

// Keeps the events it is given; may run a reaction inside one.
class CEventLog : public StreamSvr::IMediaEventObserver {
public:
    int handleSdpEvent(int event, StreamSvr::SdpInfo*) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(event);
        }
        if (reaction) {
            reaction();
        }
        return 0;
    }
    int handleStreamEvent(int, StreamSvr::EventParameter*) override { return 0; }
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }

    std::function<void()> reaction;

private:
    std::mutex lock;
    std::vector<int> events;
};

class RtspMulticastChannel : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        NetTest::startReactor();
    }
};

StreamSvr::MediaDataInfo unknownSource()
{
    StreamSvr::MediaDataInfo info = {};
    info.flags = StreamSvr::MediaDataInfo::flagSender;
    info.dataSourceType = 7;
    strcpy(info.sourceId, "cam/realmonitor?channel=9&subtype=0");
    return info;
}

// A first start that fails is reported to the first session by its result
// and to the sessions that joined meanwhile by event 1; the next joiner
// starts again instead of waiting for an SDP.
TEST_F(RtspMulticastChannel, FailedStartTellsTheJoinersAndResets)
{
    CEventLog first;
    CEventLog joined;
    CRtspMulticastChannel* channel = CRtspMulticastService::instance().getMediaSession("failing", &first);
    ASSERT_EQ(channel, CRtspMulticastService::instance().getMediaSession("failing", &joined));
    EXPECT_EQ(2, channel->userNum());
    StreamSvr::MediaDataInfo info = unknownSource();
    EXPECT_NE(0, channel->startOnce(&first, &info));
    EXPECT_EQ(std::vector<int>{}, first.seen());
    EXPECT_EQ(std::vector<int>{ StreamSvr::streamEventInitFailed }, joined.seen());
    EXPECT_EQ(CRtspMulticastChannel::notStarted, channel->startState());
    EXPECT_NE(0, channel->startOnce(&joined, &info));
    for (CEventLog* user : { &first, &joined }) {
        EXPECT_EQ(0, CRtspMulticastService::instance().delMediaSession("failing", user));
        EXPECT_EQ(0, CRtspMulticastService::instance().destroyMediaSession("failing", user));
    }
}

// A joiner after the SDP gets the events replayed, 0 before 12, from a
// copy: its handler may come back into the channel, as its PLAY does.
TEST_F(RtspMulticastChannel, ReplayLetsTheJoinerReenter)
{
    CEventLog first;
    CEventLog joiner;
    CRtspMulticastChannel* channel = CRtspMulticastService::instance().getMediaSession("replay", &first);
    StreamSvr::SdpInfo sdp("v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n");
    channel->handleSdpEvent(StreamSvr::streamEventInitSdpSuccess, &sdp);
    channel->handleSdpEvent(StreamSvr::streamEventSrcReady, nullptr);
    ASSERT_EQ(channel, CRtspMulticastService::instance().getMediaSession("replay", &joiner));
    joiner.reaction = [channel] {
        StreamSvr::PlayRequestInfo request = {};
        request.mediaIndex = -1;
        StreamSvr::PlayResponseInfo response = {};
        channel->playMedia(&request, &response);
    };
    StreamSvr::MediaDataInfo info = unknownSource();
    auto replay = std::async(std::launch::async, [&] { return channel->startOnce(&joiner, &info); });
    if (replay.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the replay hangs in the joiner's handler";
        std::_Exit(1);
    }
    EXPECT_EQ(0, replay.get());
    EXPECT_EQ((std::vector<int>{ StreamSvr::streamEventInitSdpSuccess, StreamSvr::streamEventSrcReady }),
        joiner.seen());
    for (CEventLog* user : { &first, &joiner }) {
        CRtspMulticastService::instance().delMediaSession("replay", user);
        CRtspMulticastService::instance().destroyMediaSession("replay", user);
    }
}

MulticastDestination group(const char* address, int port, int ttl)
{
    MulticastDestination destination;
    destination.address = address;
    destination.port = port;
    destination.ttl = ttl;
    return destination;
}

// Destinations: the same one twice shares a record; different tracks share
// a transport channel, another group for a set-up track gets one of its
// own; a destination that cannot be sent to is refused and not kept.
TEST_F(RtspMulticastChannel, DestinationsShareAndRefuse)
{
    CEventLog user;
    CRtspMulticastChannel* channel = CRtspMulticastService::instance().getMediaSession("destinations", &user);
    RtspSvrSessionConfig config = defaultRtspSvrSessionConfig();
    const MulticastDestination video = group("239.9.9.1", 41000, 2);
    const MulticastDestination audio = group("239.9.9.1", 41002, 2);
    const MulticastDestination other = group("239.9.9.2", 41004, 2);
    EXPECT_TRUE(channel->addTransport(config, video, 0));
    EXPECT_TRUE(channel->addTransport(config, video, 0));
    EXPECT_EQ(2, channel->destinationRefs(video, 0));
    EXPECT_TRUE(channel->addTransport(config, audio, 2));
    EXPECT_EQ(1u, channel->transportCount());
    EXPECT_TRUE(channel->addTransport(config, other, 0));
    EXPECT_EQ(2u, channel->transportCount());
    EXPECT_EQ(3u, channel->destinationCount());

    const struct {
        const char* why;
        MulticastDestination where;
    } refused[] = {
        { "no address", group("not-an-address", 41006, 2) },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(channel->addTransport(config, c.where, 4));
        EXPECT_EQ(0, channel->destinationRefs(c.where, 4));
        EXPECT_EQ(3u, channel->destinationCount());
    }

    EXPECT_TRUE(channel->delTransport(video, 0));
    EXPECT_EQ(1, channel->destinationRefs(video, 0));
    EXPECT_TRUE(channel->delTransport(video, 0));
    EXPECT_EQ(0, channel->destinationRefs(video, 0));
    EXPECT_TRUE(channel->delTransport(audio, 2));
    EXPECT_TRUE(channel->delTransport(other, 0));
    EXPECT_EQ(0u, channel->destinationCount());
    CRtspMulticastService::instance().delMediaSession("destinations", &user);
    CRtspMulticastService::instance().destroyMediaSession("destinations", &user);
}

// A channel left by its last user is parked under that user until its
// destroy; a second one parked under the same user is deleted at once.
// Only stopMedia of every track counts a player out.
TEST_F(RtspMulticastChannel, ParkingAndStopping)
{
    CEventLog user;
    CEventLog other;
    CRtspMulticastService& service = CRtspMulticastService::instance();
    const int before = CRtspMulticastChannel::liveCount();
    for (int round = 0; round < 2; ++round) {
        CRtspMulticastChannel* channel = service.getMediaSession("parked", &user);
        ASSERT_NE(nullptr, channel);
        EXPECT_EQ(0, service.delMediaSession("parked", &user));
        EXPECT_EQ(before + 1, CRtspMulticastChannel::liveCount()) << round;
    }
    EXPECT_EQ(0, service.destroyMediaSession("parked", &user));
    EXPECT_EQ(before, CRtspMulticastChannel::liveCount());

    CRtspMulticastChannel* channel = service.getMediaSession("stopping", &user);
    ASSERT_EQ(channel, service.getMediaSession("stopping", &other));
    channel->handleSdpEvent(StreamSvr::streamEventSrcReady, nullptr);
    int track = 0;
    EXPECT_EQ(0, channel->stopMedia(&track));
    EXPECT_EQ(CRtspMulticastChannel::sdpSeen, channel->startState());
    EXPECT_EQ(0, service.delMediaSession("stopping", &user));
    EXPECT_EQ(CRtspMulticastChannel::sdpSeen, channel->startState());
    EXPECT_EQ(0, service.delMediaSession("stopping", &other));
    EXPECT_EQ(CRtspMulticastChannel::notStarted, channel->startState());
    EXPECT_EQ(0, service.destroyMediaSession("stopping", &other));
    EXPECT_EQ(before, CRtspMulticastChannel::liveCount());
    EXPECT_EQ(nullptr, service.getMediaSession(nullptr, &user));
    EXPECT_EQ(-1, service.delMediaSession(nullptr, &user));
    EXPECT_EQ(-1, service.destroyMediaSession(nullptr, &user));
}

std::string h264Aac()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    return clip;
}

const char groupAddress[] = "224.1.2.4";
const int groupPort = 40000;
const int groupTtl = 4;

class CMulticastServer {
public:
    CMulticastServer()
    {
        config.config.multicast.m_rtp_multicast.push_back(MulticastTest::entryOf(groupAddress, groupPort, groupTtl));
        config.config.multicast.m_rtp_multicast_audio.push_back(MulticastTest::entryOf(groupAddress, groupPort + 10, groupTtl));
        config.apply();
    }
    std::string url() const { return server.url("cam/realmonitor?channel=1&subtype=0&unicast=false"); }

    CServedHost host { h264Aac() };
    CServerConfig config;
    CTestRtspServer server;
};

class RtspMulticastSessions : public RtspMulticastChannel { };

// A raw client through DESCRIBE, SETUP of the video track with the
// Transport given, and PLAY when SETUP was answered 200; the SETUP status.
int setUp(CRawClient& client, const std::string& url, const std::string& transport, bool play = true)
{
    client.request("DESCRIBE", url);
    std::string described = client.reply();
    if (described.compare(0, 15, "RTSP/1.0 200 OK") != 0) {
        ADD_FAILURE() << described;
        return 0;
    }
    client.request("SETUP", url + "/trackID=0", "Transport: " + transport + "\r\n");
    std::string setup = client.reply();
    int status = setup.size() > 12 ? atoi(setup.c_str() + 9) : 0;
    if (status == 200 && play) {
        size_t at = setup.find("Session: ");
        std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at + 9) - at - 9);
        client.request("PLAY", url, "Session: " + session + "\r\n");
        EXPECT_EQ(0u, client.reply().find("RTSP/1.0 200")) << setup;
    }
    return status;
}

// The description of a multicast URL tells clients that the group's RTP
// may carry private frames, beside each track's group and port.
TEST_F(RtspMulticastSessions, TheDescriptionOffersPrivateRtpPayloads)
{
    CMulticastServer served;
    CRawClient client(served.server.port());
    client.request("DESCRIBE", served.url());
    std::string described = client.reply();
    ASSERT_EQ(200, CRawClient::status(described)) << described;
    EXPECT_NE(std::string::npos, described.find("a=rtppayload-supported:VX\r\n")) << described;
    EXPECT_NE(std::string::npos, described.find("m=video 40000 ")) << described;
    EXPECT_NE(std::string::npos, described.find(std::string("c=IN IP4 ") + groupAddress + "/4")) << described;
}

// A new multicast table ends a session whose group, port or TTL is no
// longer the one its track's entry gives; a change of another track's
// entry leaves it.
TEST_F(RtspMulticastSessions, ATableChangeOfTheTracksEntryEndsTheSession)
{
    CMulticastServer served;
    CRawClient client(served.server.port());
    ASSERT_EQ(200, setUp(client, served.url(), "RTP/AVP;multicast", false));
    std::vector<CRtspSvrSession*> sessions = served.server.sessions();
    ASSERT_EQ(1u, sessions.size());
    const CMulticastConfig configured = served.config.config.multicast;
    struct Case {
        const char* name;
        std::function<void(CMulticastConfig&)> change;
        bool updated;
    };
    const Case cases[] = {
        { "Same", [](CMulticastConfig&) {}, false },
        { "OtherTracksEntry", [](CMulticastConfig& t) { t.m_rtp_multicast_audio[0].port += 100; }, false },
        { "Ttl", [](CMulticastConfig& t) { t.m_rtp_multicast[0].ttl = groupTtl + 1; }, true },
        { "Port", [](CMulticastConfig& t) { t.m_rtp_multicast[0].port += 2; }, true },
        { "Group", [](CMulticastConfig& t) { t.m_rtp_multicast[0].multicastAddr = "224.1.2.5"; }, true },
        { "Disabled", [](CMulticastConfig& t) { t.m_rtp_multicast[0].enable = false; }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMulticastConfig table = configured;
        c.change(table);
        EXPECT_EQ(c.updated, sessions[0]->is_multicast_addr_update(table));
    }
}

// Two ffmpeg clients on one multicast URL get one stream sent to the group,
// and both copy the clip's frames from it.
TEST_F(RtspMulticastSessions, TwoFfmpegClientsShareTheGroup)
{
    CMulticastServer served;
    Orvik::Test::CTempDir dir("mcastframes");
    std::vector<std::string> clipVideo = FrameMd5::clipMd5s(h264Aac(), "v:0", "h264_mp4toannexb", "h264_metadata");
    std::string command = "timeout 120 ffmpeg -v error -nostdin -rtsp_transport udp_multicast -i '" + served.url()
        + "' -frames:v 100 -map 0:v -c copy -bsf:v h264_metadata -f framemd5 ";
    auto first = std::async(std::launch::async,
        [&] { return Orvik::Test::commandOutput(command + dir.path("a.md5") + " 2>" + dir.path("a.err")); });
    auto second = std::async(std::launch::async,
        [&] { return Orvik::Test::commandOutput(command + dir.path("b.md5") + " 2>" + dir.path("b.err")); });
    first.get();
    second.get();
    for (const char* name : { "a", "b" }) {
        SCOPED_TRACE(name);
        std::string out = Orvik::Test::readFile(dir.path(std::string(name) + ".md5"));
        std::vector<std::string> video = FrameMd5::md5sOf(out, 0);
        ASSERT_GE(video.size(), 100u) << Orvik::Test::readFile(dir.path(std::string(name) + ".err")) << out;
        // A joiner's start asks the source for a key frame: the stream may
        // begin again at the clip's first picture once, early on.
        size_t restart = 0;
        while (restart < 4 && FrameMd5::firstOutOfOrder(std::vector<std::string>(video.begin() + restart, video.end()), clipVideo)
                != video.size() - restart) {
            ++restart;
        }
        EXPECT_LT(restart, 4u) << out;
    }
    EXPECT_TRUE(Orvik::Test::eventually([] { return CRtspMulticastService::instance().activeCount() == 0; }, 60000));
}

// The first TEARDOWN keeps the group's stream going, the second ends it.
TEST_F(RtspMulticastSessions, LastTeardownStopsTheStream)
{
    CMulticastServer served;
    CGroupListener listener(groupAddress, groupPort);
    CRawClient one(served.server.port());
    CRawClient two(served.server.port());
    ASSERT_EQ(200, setUp(one, served.url(), "RTP/AVP;multicast"));
    ASSERT_EQ(200, setUp(two, served.url(), "RTP/AVP;multicast"));
    ASSERT_TRUE(listener.nextArrives());
    one.request("TEARDOWN", served.url());
    one.reply();
    ASSERT_TRUE(Orvik::Test::eventually([&] { return served.server.running() == 1; }, 60000));
    EXPECT_TRUE(listener.nextArrives());
    two.request("TEARDOWN", served.url());
    two.reply();
    ASSERT_TRUE(Orvik::Test::eventually([&] { return served.server.running() == 0; }, 60000));
    EXPECT_TRUE(Orvik::Test::eventually([&] { return listener.quietFor(1000); }, 60000));
    EXPECT_TRUE(Orvik::Test::eventually([] { return CRtspMulticastService::instance().activeCount() == 0; }, 60000));
}

// Distinct RTP timestamps (frames) of the group's next RTP packets, until
// there are count of them or none comes for a minute.
size_t framesArriving(CGroupListener& listener, size_t count)
{
    std::set<uint32_t> stamps;
    while (stamps.size() < count) {
        std::string packet = listener.next();
        if (packet.size() < 12) {
            break;
        }
        if ((static_cast<uint8_t>(packet[0]) & 0xc0) != 0x80) {
            continue;
        }
        uint32_t stamp = 0;
        memcpy(&stamp, packet.data() + 4, sizeof(stamp));
        stamps.insert(ntohl(stamp));
    }
    return stamps.size();
}

// A tunnel session of a multicast URL shares the URL's channel with the
// plain session that plays it; at its end it leaves the channel, whose
// stream goes on for the plain session's group after the tunnel session is
// deleted too (the ending session counted itself out of the channel's
// players at its end and again at its deletion, which stopped the stream
// for every session on it).
TEST_F(RtspMulticastSessions, AnEndedTunnelSessionLeavesTheStreamToTheOthers)
{
    CMulticastServer served;
    served.config.config.RtspSvrConfigRtspOverHttpAuthType = RtspSvrSessionConfig::authNone;
    served.config.apply();
    CTunnelServer tunnels;
    CGroupListener listener(groupAddress, groupPort);
    CRawClient plain(served.server.port());
    ASSERT_EQ(200, setUp(plain, served.url(), "RTP/AVP;multicast"));
    ASSERT_EQ(25u, framesArriving(listener, 25));
    {
        CTunnelServer::Legs tunnel = tunnels.open("group", "DESCRIBE " + served.url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        std::string described = tunnel.get->reply();
        ASSERT_EQ(200, CRawClient::status(described)) << described;
        ASSERT_NE(std::string::npos, described.find(std::string("c=IN IP4 ") + groupAddress)) << described;
        ASSERT_EQ(1, tunnels.live());
    }
    ASSERT_TRUE(Orvik::Test::eventually([&] { return tunnels.live() == 0; }, 60000));
    EXPECT_EQ(25u, framesArriving(listener, 25));
    EXPECT_EQ(1u, served.server.running());
}

// The sessions of a multicast URL offer their send strategies to the
// group's shared channel, which keeps the first; a unicast URL's multicast
// track installs its own on the session's channel. The groups get the
// stream through them.
TEST_F(RtspMulticastSessions, MulticastTracksSendThroughAStrategy)
{
    CMulticastServer served;
    TestLog::CLogLines log;
    {
        CGroupListener listener(groupAddress, groupPort);
        CRawClient one(served.server.port());
        CRawClient two(served.server.port());
        ASSERT_EQ(200, setUp(one, served.url(), "RTP/AVP;multicast"));
        ASSERT_EQ(200, setUp(two, served.url(), "RTP/AVP;multicast"));
        EXPECT_TRUE(listener.nextArrives());
        EXPECT_EQ(2u, log.holding(", multicaststrategy").size());
        EXPECT_EQ(0u, log.holding(", set multicaststrategy").size());
    }
    ASSERT_TRUE(Orvik::Test::eventually([&] { return served.server.running() == 0; }, 60000));
    CGroupListener own("224.1.2.6", 40300);
    CRawClient client(served.server.port());
    ASSERT_EQ(200,
        setUp(client, served.server.url(), "RTP/AVP;multicast;destination=224.1.2.6;port=40300-40301;ttl=1"));
    EXPECT_TRUE(own.nextArrives());
    EXPECT_EQ(1u, log.holding(", set multicaststrategy").size());
}

// A receiver of another make beside an ffmpeg client on one multicast URL:
// both get the video from the one group. The receiver's command starts it
// while ffmpeg copies 100 frames, waits until it has had its frames, and
// stays in the group until ffmpeg is done (`ffmpegDone`): a receiver that
// leaves says goodbye over RTCP to the whole group, and ffmpeg ends its
// stream at anyone's goodbye.
void joinBesideFfmpeg(CMulticastServer& served, const std::function<void(const std::function<void()>&)>& receiver)
{
    Orvik::Test::CTempDir dir("mcastjoin");
    std::string command = "timeout 120 ffmpeg -v error -nostdin -rtsp_transport udp_multicast -i '" + served.url()
        + "' -frames:v 100 -map 0:v -c copy -f framemd5 " + dir.path("f.md5") + " 2>" + dir.path("f.err");
    auto ffmpeg = std::async(std::launch::async, [&] { return Orvik::Test::commandOutput(command); });
    receiver([&] { ffmpeg.wait(); });
    ffmpeg.get();
    std::string out = Orvik::Test::readFile(dir.path("f.md5"));
    EXPECT_GE(FrameMd5::md5sOf(out, 0).size(), 100u) << Orvik::Test::readFile(dir.path("f.err"));
    EXPECT_TRUE(Orvik::Test::eventually([] { return CRtspMulticastService::instance().activeCount() == 0; }, 60000));
}

// Video frames ffprobe reads in a file (of the given format, or probed).
int framesIn(const std::string& file, const std::string& format = "")
{
    return atoi(Orvik::Test::commandOutput("ffprobe -v error " + (format.empty() ? "" : "-f " + format + " ")
                                           + "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                             "-of csv=p=0 "
                                           + file + " 2>/dev/null")
                    .c_str());
}

// GStreamer's RTSP source, held to multicast: its video track, written as
// an H.264 stream, holds 50 frames.
TEST_F(RtspMulticastSessions, GstreamerJoinsTheGroup)
{
    for (const char* element : { "rtspsrc", "rtph264depay", "h264parse" }) {
        if (Orvik::Test::commandOutput(std::string("gst-inspect-1.0 --exists ") + element + " && echo yes")
                .find("yes")
            == std::string::npos) {
            GTEST_SKIP() << "GStreamer has no " << element << " element here";
        }
    }
    CMulticastServer served;
    Orvik::Test::CTempDir dir("mcastgst");
    std::string file = dir.path("gst.h264");
    joinBesideFfmpeg(served, [&](const std::function<void()>& ffmpegDone) {
        std::string pid = Orvik::Test::commandOutput("timeout 120 gst-launch-1.0 rtspsrc location='" + served.url()
            + "' protocols=udp-mcast ! application/x-rtp,media=video ! rtph264depay ! h264parse ! "
              "video/x-h264,stream-format=byte-stream ! filesink buffer-mode=unbuffered location="
            + file + " >" + dir.path("gst.log") + " 2>&1 & echo $!");
        bool framed = Orvik::Test::eventually([&] { return framesIn(file, "h264") >= 50; }, 90000);
        ffmpegDone();
        Orvik::Test::commandOutput("kill " + std::to_string(atoi(pid.c_str())));
        EXPECT_TRUE(framed) << Orvik::Test::readFile(dir.path("gst.log"));
    });
}

// VLC, run as nobody with no interface, asked for multicast: it writes the
// stream it receives to a file, which ffprobe reads until it holds 25
// video frames; then VLC is stopped.
TEST_F(RtspMulticastSessions, VlcJoinsTheGroup)
{
    const char* asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp ";
    std::string modules = Orvik::Test::commandOutput(std::string("timeout 60 ") + asNobody + "cvlc --list 2>/dev/null");
    if (modules.empty()) {
        GTEST_SKIP() << "cvlc does not run as nobody here";
    }
    if (modules.find("live555") == std::string::npos) {
        GTEST_SKIP() << "this VLC has no live555 module, its only RTSP client (Debian 12 builds VLC without it)";
    }
    CMulticastServer served;
    Orvik::Test::CTempDir dir("mcastvlc");
    ASSERT_EQ(0, chmod(dir.path("").c_str(), 0777));
    std::string file = dir.path("vlc.ts");
    joinBesideFfmpeg(served, [&](const std::function<void()>& ffmpegDone) {
        std::string pid = Orvik::Test::commandOutput(std::string(asNobody)
            + "cvlc -I dummy --vout=dummy --aout=dummy --no-video-title-show --rtsp-mcast '" + served.url()
            + "' --sout '#std{access=file,mux=ts,dst=" + file + "}' >" + dir.path("vlc.log") + " 2>&1 & echo $!");
        bool framed = Orvik::Test::eventually([&] { return framesIn(file) >= 25; }, 90000);
        ffmpegDone();
        Orvik::Test::commandOutput("kill " + std::to_string(atoi(pid.c_str())));
        EXPECT_TRUE(framed) << Orvik::Test::readFile(dir.path("vlc.log"));
    });
}

// What a client may ask of a multicast URL's SETUP.
TEST_F(RtspMulticastSessions, SetupTransportRules)
{
    CMulticastServer served;
    const struct {
        const char* transport;
        int status;
    } cases[] = {
        { "RTP/AVP;multicast", 200 },
        { "RTP/AVP;multicast;destination=224.1.2.5;port=40100-40101;ttl=2", 200 },
        { "RTP/AVP;multicast;destination=224.1.2.5;port=40100-40101;ttl=4", 200 },
        // Another host may not be made the target, nor the stream sent farther.
        { "RTP/AVP;multicast;destination=127.0.0.1;port=40100-40101", 461 },
        { "RTP/AVP;multicast;destination=224.1.2.5;port=40100-40101;ttl=5", 461 },
        { "RTP/AVP;multicast;destination=224.1.2.5;port=70000", 461 },
        { "RTP/AVP;unicast;client_port=40200-40201", 461 },
        { "RTP/AVP/TCP;unicast;interleaved=0-1", 461 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        CRawClient client(served.server.port());
        EXPECT_EQ(c.status, setUp(client, served.url(), c.transport, false));
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
