// Streams from the rig's GStreamer RTSP server, played through the stream
// client API into a live port while a second client joins the mount: every
// picture of the sink equals ffmpeg's decode, of the clip, or of the frames
// the client got when one of them is lost on the way.
#include <atomic>

#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamapp/tests/RtspClientSessionSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {
namespace {

// A client of the API whose frames go to a play port (or nowhere).
class CPortClient {
public:
    explicit CPortClient(long port) : m_port(port)
    {
        StreamClientCreateParam param = {&CPortClient::onData, &CPortClient::onMessage, 0};
        m_handle = StreamClient_Create(&param, this);
    }
    ~CPortClient()
    {
        StreamClient_Close(m_handle);
        StreamClient_Destroy(m_handle);
    }
    CPortClient(const CPortClient&) = delete;
    CPortClient& operator=(const CPortClient&) = delete;

    int start(const std::string& url)
    {
        StreamClientUrl record = {};
        strncpy(record.url, url.c_str(), sizeof(record.url) - 1);
        record.transportType = 0;
        return StreamClient_Start(m_handle, &record);
    }
    size_t frames() const { return m_frames.load(); }
    bool ended() const { return m_ended.load(); }
    int refused() const { return m_refused.load(); }
    void close() { StreamClient_Close(m_handle); }
    // The frame at this place is kept from the port, as if lost on the way.
    void lose(size_t index) { m_lost = index; }
    std::vector<Bytes> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    static int onData(const char* bytes, int32_t length, void* user)
    {
        auto* client = static_cast<CPortClient*>(user);
        {
            std::lock_guard<std::mutex> lock(client->m_mutex);
            client->m_received.emplace_back(bytes, bytes + length);
        }
        if (client->m_frames++ == client->m_lost) {
            return 0;
        }
        if (client->m_port >= 0 &&
            PLAY_InputData(client->m_port, reinterpret_cast<const unsigned char*>(bytes),
                           static_cast<unsigned long>(length)) != length) {
            ++client->m_refused;
        }
        return 0;
    }
    static void onMessage(int32_t code, void* user)
    {
        auto* client = static_cast<CPortClient*>(user);
        if (code == 2) {
            StreamClientPlayParam play = {0, -1.0f, 0.0f, 1.0f};
            EXPECT_EQ(StreamClient_Play(client->m_handle, &play), 0);
        } else if (code == 1) {
            client->m_ended = true;
        }
    }

    const long m_port;
    StreamClientHandle* m_handle = nullptr;
    std::atomic<size_t> m_frames{0};
    std::atomic<bool> m_ended{false};
    std::atomic<int> m_refused{0};
    std::atomic<size_t> m_lost{SIZE_MAX};
    std::mutex m_mutex;
    std::vector<Bytes> m_received;
};

// ffmpeg's BGRA pictures of the frames' payloads as one H.264 stream.
std::vector<std::string> decodedPayloads(const std::vector<Bytes>& frames)
{
    Bytes stream;
    for (const Bytes& frame : frames) {
        int payload = 0;
        const int offset = StreamSvr::getVxavPayloadOffset(frame.data(), static_cast<int>(frame.size()), payload);
        EXPECT_GT(offset, 0);
        stream.insert(stream.end(), frame.begin() + offset, frame.begin() + offset + payload);
    }
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("frames.h264");
    Orvik::Test::writeFile(path, std::string(stream.begin(), stream.end()));
    return ffmpegMd5s(path);
}

class VxPlayStreamClient : public StreamApp::SessionTest::SessionFixture {};

TEST_F(VxPlayStreamClient, PicturesEqualFfmpegDecodeWhileASecondClientJoins)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p", "mp4");
    options.audio = "none";
    options.transports = "tcp";
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    const std::vector<std::string> expected = ffmpegMd5s(options.clip);
    ASSERT_EQ(expected.size(), 100u);

    CPort port;
    CSinkRecorder sink(0, 0, false);
    ASSERT_EQ(PLAY_SetRealTimeParams(port.get(), 240, 0, 600000, 0), 1);
    ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, 2 * 1024 * 1024), 1);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    CPortClient client(port.get());
    ASSERT_EQ(client.start(server.url()), 0);
    ASSERT_TRUE(sink.waitFor(25));
    CPortClient joining(-1);
    ASSERT_EQ(joining.start(server.url()), 0);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return joining.frames() > 0; }));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return client.ended(); }, 60000));
    ASSERT_TRUE(sink.waitFor(expected.size()));
    EXPECT_EQ(client.refused(), 0);
    EXPECT_EQ(sink.md5s(), expected);
}

// The live mount: frame 10 lost on the way leaves the port without
// pictures until the key frame the server repeats for the joining client.
TEST_F(VxPlayStreamClient, LostFrameWaitsForTheKeyFrameOfAJoiningClient)
{
    StreamSvr::Rig::ServerOptions options;
    options.live = true;
    options.audio = "none";
    options.transports = "tcp";
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();

    CPort port;
    CSinkRecorder sink(0, 0, false);
    ASSERT_EQ(PLAY_SetRealTimeParams(port.get(), 240, 0, 600000, 0), 1);
    ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, 2 * 1024 * 1024), 1);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    constexpr size_t kLost = 10;
    CPortClient client(port.get());
    client.lose(kLost);
    ASSERT_EQ(client.start(server.url()), 0);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return client.frames() > kLost + 5; }));
    CPortClient joining(-1);
    ASSERT_EQ(joining.start(server.url()), 0);
    // Up to the key frame the join brings, and a second of frames behind it.
    size_t key = 0;
    ASSERT_TRUE(Orvik::Test::eventually([&] {
        const std::vector<Bytes> frames = client.received();
        for (key = kLost + 1; key < frames.size() && frames[key][4] != StreamSvr::vxavKindI; ++key) {
        }
        return key + 25 < frames.size();
    }, 60000));
    client.close();
    const std::vector<Bytes> frames = client.received();
    ASSERT_EQ(frames[0][4], StreamSvr::vxavKindI);
    ASSERT_EQ(frames[kLost][4], StreamSvr::vxavKindP);
    std::vector<std::string> expected =
        decodedPayloads(std::vector<Bytes>(frames.begin(), frames.begin() + kLost));
    const std::vector<std::string> afterKey =
        decodedPayloads(std::vector<Bytes>(frames.begin() + static_cast<ptrdiff_t>(key), frames.end()));
    ASSERT_EQ(expected.size(), kLost);
    ASSERT_EQ(afterKey.size(), frames.size() - key);
    expected.insert(expected.end(), afterKey.begin(), afterKey.end());
    ASSERT_TRUE(sink.waitFor(expected.size()));
    EXPECT_EQ(client.refused(), 0);
    EXPECT_EQ(sink.md5s(), expected);
}

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
