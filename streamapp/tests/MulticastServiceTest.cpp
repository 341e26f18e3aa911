// The UDP and TS multicast services in a network namespace of the test's
// own, where the groups are routed to loopback: ffprobe and ffmpeg receive
// what they send from the test host's clip, a joined socket of the test's
// own sees configuration changes take effect.
#include "streamapp/rtsp/server/MulticastService.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/GroupListener.h"
#include "streamapp/tests/ListeningHost.h"
#include "streamapp/tests/MulticastEntries.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using MulticastTest::CGroupListener;
using MulticastTest::entryOf;
using MulticastTest::remoteOfChannel0;
using ServerTest::CServedHost;

std::string h264Alaw()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a pcm_alaw -ac 1 -ar 8000 -shortest",
        "mkv");
    return clip;
}

std::string h264Aac()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    return clip;
}

class MulticastServices : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        NetTest::startReactor();
    }
};

// Stream-type names and the source ids they give.
TEST(MulticastSourceIds, StreamTypes)
{
    const struct {
        const char* streamType;
        int channel;
        const char* id;
    } cases[] = {
        { "Main", 0, "cam/realmonitor?channel=1&subtype=0" },
        { "Extra2", 0, "cam/realmonitor?channel=1&subtype=2" },
        { "Extra3", 3, "cam/realmonitor?channel=4&subtype=3" },
        { "extra1", 0, "cam/realmonitor?channel=1&subtype=4" },
    };
    for (const auto& c : cases) {
        MulticastItemConfig entry = entryOf("224.1.2.9", 41000, 1, false);
        entry.streamType = c.streamType;
        entry.channel = c.channel;
        CUdpMulticastChannel channel;
        channel.updateConfig(entry);
        EXPECT_EQ(c.id, channel.sourceId()) << c.streamType;
        EXPECT_FALSE(channel.started());
    }
}

// The UDP service: video on the entry's port, audio on the next; ffprobe
// reads each as the raw stream it is. The same configuration again changes
// nothing; a disabled remote channel stops the stream and enabling it
// brings it back.
TEST_F(MulticastServices, UdpServiceSendsEachTrack)
{
    CServedHost host(h264Alaw());
    CUdpMulticastService& service = CUdpMulticastService::instance();
    CMulticastConfig config;
    config.m_udp_multicast.push_back(entryOf("224.1.2.6", 41000));
    CGroupListener video("224.1.2.6", 41000);
    ASSERT_TRUE(service.setMulticastConfig(config));
    EXPECT_FALSE(service.setMulticastConfig(config));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return service.channel(0)->started(); }, 60000));
    ASSERT_TRUE(video.nextArrives());

    const struct {
        const char* input;
        const char* codec;
    } probes[] = {
        { "-f h264 udp://@224.1.2.6:41000", "codec_name=h264" },
        { "-f alaw -ar 8000 -ac 1 udp://@224.1.2.6:41001", "codec_name=pcm_alaw" },
    };
    for (const auto& probe : probes) {
        std::string output = Orvik::Test::commandOutput(std::string("timeout 60 ffprobe -v error -show_streams ")
            + probe.input + " 2>&1");
        EXPECT_NE(std::string::npos, output.find(probe.codec)) << probe.input << "\n" << output;
    }

    service.setRemoteChannelConfig(remoteOfChannel0(false));
    EXPECT_FALSE(service.channel(0)->started());
    EXPECT_TRUE(Orvik::Test::eventually([&] { return video.quietFor(1000); }, 60000));
    service.setRemoteChannelConfig(remoteOfChannel0(true));
    EXPECT_TRUE(Orvik::Test::eventually([&] { return service.channel(0)->started(); }, 60000));
    EXPECT_TRUE(video.nextArrives());

    // Disabled, then on another port.
    config.m_udp_multicast[0].enable = false;
    ASSERT_TRUE(service.setMulticastConfig(config));
    EXPECT_TRUE(Orvik::Test::eventually([&] { return video.quietFor(1000); }, 60000));
    CGroupListener moved("224.1.2.6", 41010);
    config.m_udp_multicast[0] = entryOf("224.1.2.6", 41010);
    ASSERT_TRUE(service.setMulticastConfig(config));
    EXPECT_TRUE(moved.nextArrives());
    EXPECT_TRUE(video.quietFor(1000));
    config.m_udp_multicast[0].enable = false;
    service.setMulticastConfig(config);
    EXPECT_TRUE(Orvik::Test::eventually([&] { return moved.quietFor(1000); }, 60000));
}

// The TS service: one transport stream of 188-byte packets whose video
// ffmpeg copies as the clip's frames; a channel stopped and rebuilt by the
// release queue starts again with its entry, one rebuilt past the entries
// stays idle.
TEST_F(MulticastServices, TsServiceSendsTheClip)
{
    CServedHost host(h264Aac());
    CTsMulticastService& service = CTsMulticastService::instance();
    CMulticastConfig config;
    config.m_udp_multicast.push_back(entryOf("224.1.2.6", 41000, 1, false));
    config.m_ts_multicast.push_back(entryOf("224.1.2.7", 41100));
    config.m_ts_multicast.push_back(entryOf("224.1.2.7", 41200));
    CGroupListener first("224.1.2.7", 41100);
    CGroupListener second("224.1.2.7", 41200);
    ASSERT_TRUE(service.setMulticastConfig(config));
    EXPECT_TRUE(service.setMulticastConfig(config));
    std::string packet = first.next();
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(0u, packet.size() % 188) << packet.size();
    EXPECT_EQ('\x47', packet[0]);
    ASSERT_TRUE(second.nextArrives());

    // Our packer leads every H.264 frame with an access unit delimiter,
    // which the clip has none of: without them the frames are the clip's.
    // The audio frames come with the ADTS header the packer built for the
    // replay's raw AAC; without it they are the clip's.
    Orvik::Test::CTempDir dir("tsframes");
    std::string out = Orvik::Test::commandOutput("timeout 120 ffmpeg -v error -nostdin -i udp://@224.1.2.7:41100 "
                                                 "-map 0:v -map 0:a -c copy -bsf:v h264_metadata=aud=remove "
                                                 "-bsf:a aac_adtstoasc -frames:v 100 -f framemd5 - 2>"
        + dir.path("err"));
    struct Kind {
        int stream;
        const char* clipKind;
        const char* filter;
        size_t least;
    } kinds[] = { { 0, "v:0", "h264_mp4toannexb", 100 }, { 1, "a:0", "", 20 } };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.clipKind);
        std::vector<std::string> ours = FrameMd5::md5sOf(out, kind.stream);
        ASSERT_GE(ours.size(), kind.least) << Orvik::Test::readFile(dir.path("err")) << out;
        std::vector<std::string> clip = FrameMd5::clipMd5s(h264Aac(), kind.clipKind, kind.filter,
            kind.stream == 0 ? "h264_metadata=aud=remove" : "");
        size_t restart = 0;
        while (restart < 4
            && FrameMd5::firstOutOfOrder(std::vector<std::string>(ours.begin() + restart, ours.end()), clip)
                != ours.size() - restart) {
            ++restart;
        }
        EXPECT_LT(restart, 4u) << out;
    }

    // Both entries stop with the remote channel; the configuration then
    // keeps one; the release queue rebuilds both.
    std::shared_ptr<CTsMulticastChannel> oldFirst = service.channel(0);
    std::shared_ptr<CTsMulticastChannel> oldSecond = service.channel(1);
    service.setRemoteChannelConfig(remoteOfChannel0(false));
    config.m_ts_multicast.pop_back();
    ASSERT_TRUE(service.setMulticastConfig(config));
    EXPECT_TRUE(Orvik::Test::eventually(
        [&] { return service.channel(0) != oldFirst && service.channel(1) != oldSecond; }, 60000));
    EXPECT_TRUE(Orvik::Test::eventually([&] { return service.channel(0)->started(); }, 60000));
    EXPECT_TRUE(first.nextArrives());
    EXPECT_FALSE(service.channel(1)->started());
    EXPECT_TRUE(Orvik::Test::eventually([&] { return second.quietFor(1000); }, 60000));
    config.m_ts_multicast[0].enable = false;
    service.setMulticastConfig(config);
    EXPECT_TRUE(Orvik::Test::eventually([&] { return first.quietFor(1000); }, 60000));
}

// VLC, run as nobody with no interface, joins the TS service's group as a
// plain UDP input and writes what it receives to a file, which ffprobe
// reads until it holds 25 video frames; then VLC is stopped. The channel
// has no audio: VLC's remuxer waits for every stream the PMT lists.
TEST_F(MulticastServices, VlcJoinsTheTsGroup)
{
    const char* asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp ";
    std::string modules = Orvik::Test::commandOutput(std::string("timeout 60 ") + asNobody + "cvlc --list 2>/dev/null");
    if (modules.find(" ts ") == std::string::npos || modules.find(" udp ") == std::string::npos) {
        GTEST_SKIP() << "cvlc with its UDP input and TS demuxer does not run as nobody here";
    }
    CServedHost host(h264Aac(), false);
    CTsMulticastService& service = CTsMulticastService::instance();
    CMulticastConfig config;
    config.m_ts_multicast.push_back(entryOf("224.1.2.13", 41800));
    ASSERT_TRUE(service.setMulticastConfig(config));
    Orvik::Test::CTempDir dir("tsvlc");
    ASSERT_EQ(0, chmod(dir.path("").c_str(), 0777));
    std::string file = dir.path("vlc.ts");
    std::string pid = Orvik::Test::commandOutput(std::string(asNobody)
        + "cvlc -I dummy --vout=dummy --aout=dummy udp://@224.1.2.13:41800 --sout '#std{access=file,mux=ts,dst=" + file
        + "}' >" + dir.path("vlc.log") + " 2>&1 & echo $!");
    std::string count = "ffprobe -v error -count_frames -select_streams v:0 "
                        "-show_entries stream=codec_name,nb_read_frames -of csv=p=0 "
        + file + " 2>/dev/null";
    std::string seen;
    bool framed = Orvik::Test::eventually(
        [&] {
            seen = Orvik::Test::commandOutput(count);
            return seen.compare(0, 5, "h264,") == 0 && atoi(seen.c_str() + 5) >= 25;
        },
        90000);
    Orvik::Test::commandOutput("kill " + std::to_string(atoi(pid.c_str())));
    EXPECT_TRUE(framed) << seen << Orvik::Test::readFile(dir.path("vlc.log"));
    config.m_ts_multicast[0].enable = false;
    service.setMulticastConfig(config);
}

// A transport stream carries H.264 or H.265 video and AAC or MPEG audio:
// beside A-law the video goes alone.
TEST_F(MulticastServices, TsCarriesOnlyItsCodecs)
{
    CServedHost host(h264Alaw());
    CTsMulticastService& service = CTsMulticastService::instance();
    CMulticastConfig config;
    config.m_ts_multicast.push_back(entryOf("224.1.2.11", 41300));
    config.m_ts_multicast.push_back(entryOf("224.1.2.11", 41400, 1, false));
    ASSERT_TRUE(service.setMulticastConfig(config));
    std::string output = Orvik::Test::commandOutput(
        "timeout 60 ffprobe -v error -show_streams udp://@224.1.2.11:41300 2>&1");
    EXPECT_NE(std::string::npos, output.find("codec_name=h264")) << output;
    EXPECT_EQ(std::string::npos, output.find("codec_type=audio")) << output;
    config.m_ts_multicast[0].enable = false;
    ASSERT_TRUE(service.setMulticastConfig(config));
    CGroupListener group("224.1.2.11", 41300);
    EXPECT_TRUE(Orvik::Test::eventually([&] { return group.quietFor(1000); }, 60000));
}

// What tshark, capturing on loopback where the groups go, sees sent to a
// group's port: ten packets (it waits for them), or none in two seconds.
bool tsharkSeesPackets(const std::string& group, int port)
{
    std::string count = Orvik::Test::commandOutput("timeout 90 tshark -i lo -n -c 10 -f 'udp and dst host " + group
        + " and dst port " + std::to_string(port) + "' -T fields -e frame.number 2>/dev/null | wc -l");
    return atoi(count.c_str()) >= 10;
}

bool tsharkSeesNone(const std::string& group, int port)
{
    std::string count = Orvik::Test::commandOutput("timeout 90 tshark -i lo -n -a duration:2 -f 'udp and dst host "
        + group + " and dst port " + std::to_string(port) + "' -T fields -e frame.number 2>/dev/null | wc -l");
    // (A tshark that cannot capture sees nothing either: the rows that
    // expect packets show it can.)
    return atoi(count.c_str()) == 0;
}

// Configuration changes of both services, one after another, with tshark
// as the judge of what goes to each group port after each change.
TEST_F(MulticastServices, ConfigurationChangesOnTheWire)
{
    if (Orvik::Test::commandOutput("tshark -v 2>/dev/null").find("TShark") == std::string::npos) {
        GTEST_SKIP() << "no tshark here";
    }
    CServedHost host(h264Aac());
    CUdpMulticastService& udp = CUdpMulticastService::instance();
    CTsMulticastService& ts = CTsMulticastService::instance();
    const std::string udpGroup = "224.1.2.20";
    const std::string tsGroup = "224.1.2.21";
    CMulticastConfig udpConfig;
    udpConfig.m_udp_multicast.push_back(entryOf(udpGroup.c_str(), 41600, 1, false));
    CMulticastConfig tsConfig;
    tsConfig.m_ts_multicast.push_back(entryOf(tsGroup.c_str(), 41700, 1, false));
    struct Port {
        const std::string& group;
        int port;
        bool flows;
    };
    const struct {
        const char* change;
        std::function<void()> apply;
        std::vector<Port> after;
    } steps[] = {
        { "UDP entry enabled",
            [&] {
                udpConfig.m_udp_multicast[0].enable = true;
                udp.setMulticastConfig(udpConfig);
            },
            { { udpGroup, 41600, true }, { udpGroup, 41601, true } } },
        { "its remote channel disabled", [&] { udp.setRemoteChannelConfig(remoteOfChannel0(false)); },
            { { udpGroup, 41600, false }, { udpGroup, 41601, false } } },
        { "its remote channel enabled", [&] { udp.setRemoteChannelConfig(remoteOfChannel0(true)); },
            { { udpGroup, 41600, true } } },
        { "UDP port moved",
            [&] {
                udpConfig.m_udp_multicast[0].port = 41610;
                udp.setMulticastConfig(udpConfig);
            },
            { { udpGroup, 41610, true }, { udpGroup, 41600, false } } },
        { "UDP entry disabled",
            [&] {
                udpConfig.m_udp_multicast[0].enable = false;
                udp.setMulticastConfig(udpConfig);
            },
            { { udpGroup, 41610, false } } },
        { "TS entry enabled",
            [&] {
                tsConfig.m_ts_multicast[0].enable = true;
                ts.setMulticastConfig(tsConfig);
            },
            { { tsGroup, 41700, true } } },
        // The channel stops; the one the release queue builds in its place
        // sends to the new port.
        { "TS port moved, through the release queue",
            [&] {
                tsConfig.m_ts_multicast[0].port = 41710;
                ts.setMulticastConfig(tsConfig);
            },
            { { tsGroup, 41710, true }, { tsGroup, 41700, false } } },
        { "TS entry disabled",
            [&] {
                tsConfig.m_ts_multicast[0].enable = false;
                ts.setMulticastConfig(tsConfig);
            },
            { { tsGroup, 41710, false } } },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        for (const Port& port : step.after) {
            SCOPED_TRACE(port.group + ":" + std::to_string(port.port));
            if (port.flows) {
                EXPECT_TRUE(tsharkSeesPackets(port.group, port.port));
            } else {
                EXPECT_TRUE(Orvik::Test::eventually([&] { return tsharkSeesNone(port.group, port.port); }, 60000));
            }
        }
    }
}

// The service loader of a started server hands the host's "Multicast"
// configuration to the services as it changes.
TEST_F(MulticastServices, LoaderHandsTheConfiguration)
{
    CServedHost host(h264Alaw());
    Component::TComPtr<IStreamApp> app = ServerTest::listeningComponent(host, StreamSvr::Rig::freePort());
    ASSERT_NE(nullptr, app.get());
    ASSERT_EQ(0, app->StartSvr(0));
    CGroupListener group("224.1.2.12", 41500);
    for (bool enable : { true, false }) {
        SCOPED_TRACE(enable);
        host.root.config().setConfig("Multicast",
            HostTest::json(std::string(R"({"UDP": [{"Enable": )") + (enable ? "true" : "false")
                + R"(, "Channel": 0, "StreamType": "Main", "MulticastAddr": "224.1.2.12", "Port": 41500, "TTL": 1}]})"));
        if (enable) {
            EXPECT_TRUE(group.nextArrives());
        } else {
            EXPECT_TRUE(Orvik::Test::eventually([&] { return group.quietFor(1000); }, 60000));
        }
    }
    app->stop(true);
}

// The components the loader asks for.
TEST(MulticastServiceComponents, Registered)
{
    initStreamAppUdpMulticastServiceComponent();
    initStreamAppTsMulticastServiceComponent();
    const struct {
        const char* classId;
        const char* name;
    } cases[] = { { "UdpMulticast", "UdpMulticastService" }, { "TsMulticast", "TsMulticastService" } };
    for (const auto& c : cases) {
        Component::TComPtr<IMulticastService> service = Component::getComponentInstance<IMulticastService>(
            Component::ClassID { c.classId }, Component::emptyServerInfo);
        ASSERT_NE(nullptr, service.get()) << c.classId;
        EXPECT_STREQ(c.name, service->getVersion().m_name) << c.classId;
        CMulticastConfig empty;
        EXPECT_FALSE(service->setMulticastConfig(empty)) << c.classId;
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
