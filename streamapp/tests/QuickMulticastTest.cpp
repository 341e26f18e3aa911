// The quick multicast sender against the test host's stream and "Encode"
// configuration, in a network namespace of the test's own: the SDP parts it
// writes, the destinations it keeps, and ffmpeg receiving what it sends
// from an SDP file per kind.
#include "streamapp/rtsp/server/QuickMulticast.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/GroupListener.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using ServerTest::CServedHost;

// Three seconds at 25 pictures a second give about 75 pictures, with a key picture at least every
// 25 and no B-frames, so pictures are sent in display order. The sound is mono A-law at 8000 Hz.
// The static keeps the path, so the tests in one process ask the rig for the clip once.
std::string h264Alaw()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a pcm_alaw -ac 1 -ar 8000 -shortest",
        "mkv");
    return clip;
}

// The names are pasted into the JSON text unescaped, so they must hold no quotes or backslashes.
// FPS stays 25, which is where the framerate of 25.000000 in the expected SDP parts comes from.
void setEncode(CServedHost& host, const std::string& video, const std::string& audio, int frequency)
{
    host.root.config().setConfig("Encode",
        HostTest::json(R"([{"MainFormat": [{"VideoEnable": true, "AudioEnable": true, "Video": {"Compression": ")"
            + video + R"(", "FPS": 25}, "Audio": {"Compression": ")" + audio + R"(", "Frequency": )"
            + std::to_string(frequency) + "}}]}]"));
}

// The structure starts zeroed, so members not set here are 0. An address longer than the field is
// cut but still terminated, and the ttl must fit in 8 bits: 256 would become 0.
TransfDstInfo destination(const char* address, int port, int ttl, int kind)
{
    TransfDstInfo info = {};
    snprintf(info.address, sizeof(info.address), "%s", address);
    info.port = port;
    info.ttl = static_cast<uint8_t>(ttl);
    info.kind = kind;
    return info;
}

// The base set-up runs first, so the reactor starts when the private network is already in place;
// on Linux a new thread takes the network namespace of the thread that creates it.
class QuickMulticast : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        NetTest::startReactor();
    }
};

// The SDP parts follow the encode names and rates.
TEST_F(QuickMulticast, SdpPartsOfTheEncodeConfiguration)
{
    CServedHost host(h264Alaw());
    const struct {
        const char* video;
        const char* audio;
        int frequency;
        const char* videoPart;
        const char* audioPart;
    } cases[] = {
        { "H.264", "G.711A", 8000, "m=video 0 RTP/AVP 96\r\na=framerate:25.000000\r\na=rtpmap:96 H264/90000\r\n",
            "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n\r\n" },
        // No 16 kHz row: the 8 kHz one and its rate.
        { "MPEG4", "G729", 16000, "m=video 0 RTP/AVP 96\r\na=framerate:25.000000\r\na=rtpmap:96 MP4V-ES/90000\r\n",
            "m=audio 0 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n\r\n" },
        { "MJPG", "ADPCM", 16000, "m=video 0 RTP/AVP 26\r\na=framerate:25.000000\r\na=rtpmap:26 JPEG/90000\r\n",
            "m=audio 0 RTP/AVP 6\r\na=rtpmap:6 DVI4/16000\r\n\r\n" },
        // An unknown audio name is G711; an unknown video kind writes nothing.
        { "H.265", "Opus", 8000, "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video);
        setEncode(host, c.video, c.audio, c.frequency);
        // A new sender for each row, made after setEncode, so that nothing from the row before can
        // show in its parts.
        CQuickMulticast sender(0, 0, 0, 0);
        EXPECT_EQ(c.videoPart, sender.sdpPart(TransfDstInfo::kindVideo));
        EXPECT_EQ(c.audioPart, sender.sdpPart(TransfDstInfo::kindAudio));
    }
    // The codes are asked for directly, because the empty audio part of the last row does not tell
    // which code an unknown name gets.
    EXPECT_EQ(7, CQuickMulticast::audioCode("Opus"));
    EXPECT_EQ(30, CQuickMulticast::audioCode("G.726-16"));
}

// Destinations added, replaced, changed and removed; a group gets its TTL,
// a unicast address none; a change of kinds leaves exactly the new ones.
TEST_F(QuickMulticast, Destinations)
{
    CServedHost host(h264Alaw());
    setEncode(host, "H.264", "G.711A", 8000);
    CQuickMulticast sender(0, 0, 0, 0);
    TransfDstInfo both = destination("224.1.2.8", 5000, 3, TransfDstInfo::kindBoth);
    TransfDstInfo unicast = destination("127.0.0.1", 5100, 3, TransfDstInfo::kindVideo);
    // A null list and a count of zero are both refused; the count of three below also shows that
    // neither left a connection behind.
    EXPECT_EQ(-1, sender.AddTransfDst(nullptr, 1, 0));
    EXPECT_EQ(-1, sender.AddTransfDst(&both, 0, 0));
    ASSERT_EQ(1, sender.AddTransfDst(&both, 1, 0));
    ASSERT_EQ(1, sender.AddTransfDst(&unicast, 1, 0));
    // One destination of both kinds becomes two connections, audio before video, and the unicast
    // one follows: 2 + 1 = 3.
    std::vector<CQuickMulticast::ConnectionView> views = sender.connections();
    ASSERT_EQ(3u, views.size());
    EXPECT_EQ(TransfDstInfo::kindAudio, views[0].kind);
    EXPECT_EQ(TransfDstInfo::kindVideo, views[1].kind);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_GE(views[i].localPort, 20000);
        EXPECT_EQ(3, views[i].ttl);
    }
    EXPECT_NE(views[0].localPort, views[1].localPort);
    // The unicast destination was also given a ttl of 3, but it is reported as -1, meaning none
    // was set.
    EXPECT_EQ(-1, views[2].ttl);

    // The same destination again replaces it.
    ASSERT_EQ(1, sender.AddTransfDst(&unicast, 1, 0));
    EXPECT_EQ(3u, sender.connections().size());

    EXPECT_EQ(-1, sender.Modify(both, both));
    EXPECT_EQ(0, sender.Modify(both, destination("224.1.2.9", 5000, 3, TransfDstInfo::kindBoth)));
    // The rows form a chain: each starts from the kinds the row before left, and the first from
    // the destination of both kinds added above. Reordering them would make Modify look for kinds
    // that are not there.
    const struct {
        int from;
        int to;
    } changes[] = {
        { TransfDstInfo::kindBoth, TransfDstInfo::kindAudio },
        { TransfDstInfo::kindAudio, TransfDstInfo::kindVideo },
        { TransfDstInfo::kindVideo, TransfDstInfo::kindBoth },
        { TransfDstInfo::kindBoth, TransfDstInfo::kindVideo },
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        TransfDstInfo from = destination("224.1.2.8", 5000, 3, c.from);
        TransfDstInfo to = destination("224.1.2.8", 5000, 3, c.to);
        ASSERT_EQ(1, sender.Modify(to, from));
        std::vector<int> kinds;
        for (const auto& view : sender.connections()) {
            // The unicast connection is still kept and must not be counted.
            if (view.address == "224.1.2.8") {
                kinds.push_back(view.kind);
            }
        }
        // Sorting makes the comparison independent of the order the connections are kept in; the
        // wanted kinds have to be listed in rising order too.
        std::sort(kinds.begin(), kinds.end());
        std::vector<int> wanted = c.to == TransfDstInfo::kindBoth
            ? std::vector<int> { TransfDstInfo::kindAudio, TransfDstInfo::kindVideo }
            : std::vector<int> { c.to };
        EXPECT_EQ(wanted, kinds);
    }
    // Another address for the destination moves it.
    TransfDstInfo moved = destination("224.1.2.9", 5200, 2, TransfDstInfo::kindVideo);
    // Address, port and ttl change in one call. The chain left video alone on the group, so two
    // connections remain, and the moved one now comes after the unicast one.
    ASSERT_EQ(1, sender.Modify(moved, destination("224.1.2.8", 5000, 3, TransfDstInfo::kindVideo)));
    views = sender.connections();
    ASSERT_EQ(2u, views.size());
    EXPECT_EQ("224.1.2.9", views[1].address);
    EXPECT_EQ(2, views[1].ttl);

    EXPECT_EQ(1, sender.DelTransfDst(&unicast, 1, 0));
    EXPECT_EQ(1u, sender.connections().size());
    // What is left is one video connection, so cleaning both kinds also succeeds when one of them
    // has none.
    EXPECT_EQ(1, sender.Clean(TransfDstInfo::kindBoth));
    EXPECT_TRUE(sender.connections().empty());
}

// ffmpeg, given an SDP file for the video destination, copies the clip's
// pictures; one for the audio destination reads A-law from it. Sending
// begins with start and ends with stop.
TEST_F(QuickMulticast, FfmpegReceivesEachKind)
{
    CServedHost host(h264Alaw());
    setEncode(host, "H.264", "G.711A", 8000);
    CQuickMulticast sender(0, 0, 0, 0);
    Orvik::Test::CTempDir dir("quickmulticast");
    const struct {
        int kind;
        int port;
        const char* media;
    } kinds[] = {
        { TransfDstInfo::kindVideo, 5400, "m=video 5400 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" },
        { TransfDstInfo::kindAudio, 5500, "m=audio 5500 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" },
    };
    for (const auto& k : kinds) {
        TransfDstInfo info = destination("224.1.2.10", k.port, 1, k.kind);
        ASSERT_EQ(1, sender.AddTransfDst(&info, 1, 0));
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before ffmpeg opens it. One media section per file lets each reader open a single port.
        std::ofstream(dir.path(std::to_string(k.port) + ".sdp"))
            << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=quick\r\nc=IN IP4 224.1.2.10/1\r\nt=0 0\r\n" << k.media;
    }
    // The listener is there before start, so the quiet half second shows that adding destinations
    // alone sends nothing.
    MulticastTest::CGroupListener video("224.1.2.10", 5400);
    EXPECT_TRUE(video.quietFor(500));
    ASSERT_TRUE(sender.start(TransfDstInfo::kindBoth));
    EXPECT_EQ(3, sender.getState());
    ASSERT_TRUE(video.nextArrives());

    // The 100 pictures are more than the clip holds, so the run goes past its end and covers the
    // return to the start. Copying keeps the coded bytes comparable, and errors go to a file to
    // keep them out of the checksums.
    std::string out = Orvik::Test::commandOutput("timeout 120 ffmpeg -v error -nostdin -protocol_whitelist file,udp,rtp -i "
        + dir.path("5400.sdp") + " -frames:v 100 -map 0:v -c copy -bsf:v h264_metadata -f framemd5 - 2>"
        + dir.path("video.err"));
    std::vector<std::string> frames = FrameMd5::md5sOf(out, 0);
    ASSERT_GE(frames.size(), 100u) << Orvik::Test::readFile(dir.path("video.err")) << out;
    // Matroska stores H.264 with length prefixes while the received stream has start codes, so the
    // clip is converted first; h264_metadata then runs on both sides, so both are written alike.
    std::vector<std::string> clip = FrameMd5::clipMd5s(h264Alaw(), "v:0", "h264_mp4toannexb", "h264_metadata");
    // Up to three leading pictures may be passed over. With 100 received and restart at 2, the
    // remaining 98 fit when firstOutOfOrder returns 98; reaching 4 means no start fitted.
    size_t restart = 0;
    while (restart < 4
        && FrameMd5::firstOutOfOrder(std::vector<std::string>(frames.begin() + restart, frames.end()), clip)
            != frames.size() - restart) {
        ++restart;
    }
    EXPECT_LT(restart, 4u) << out;

    std::string probe = Orvik::Test::commandOutput("timeout 60 ffprobe -v error -protocol_whitelist file,udp,rtp "
                                                   "-show_streams "
        + dir.path("5500.sdp") + " 2>&1");
    EXPECT_NE(std::string::npos, probe.find("codec_name=pcm_alaw")) << probe;
    EXPECT_NE(std::string::npos, probe.find("sample_rate=8000")) << probe;

    ASSERT_TRUE(sender.stop(TransfDstInfo::kindBoth));
    EXPECT_EQ(-1, sender.getState());
    // Packets sent before the stop may still be waiting at the listener, so the quiet second is
    // tried for repeatedly.
    EXPECT_TRUE(Orvik::Test::eventually([&] { return video.quietFor(1000); }, 60000));
}

// The factory keeps one sender per key of four integers.
TEST_F(QuickMulticast, OneSenderPerKey)
{
    CServedHost host(h264Alaw());
    setEncode(host, "H.264", "G.711A", 8000);
    // The component has to be registered before its factory is looked up.
    initStreamAppQuickMulticastComponent();
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<IUdpMediaSender::IFactory*>(Component::getComponentFactory(
        IUdpMediaSender::iid(), Component::localClassId, Component::emptyServerInfo, client));
    ASSERT_NE(nullptr, factory);
    // The same four numbers give the same object, and a change in the last one alone is enough for
    // another.
    IUdpMediaSender* first = factory->create(0, 0, 7, 9);
    EXPECT_EQ(first, factory->create(0, 0, 7, 9));
    EXPECT_NE(first, factory->create(0, 0, 7, 8));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
