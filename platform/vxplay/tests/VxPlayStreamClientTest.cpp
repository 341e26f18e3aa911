// A stream from the rig's GStreamer RTSP server, played through the stream
// client API into a live port, while a second client joins the mount: every
// picture of the sink equals ffmpeg's decode of the clip.
#include <atomic>

#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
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

private:
    static int onData(const char* bytes, int32_t length, void* user)
    {
        auto* client = static_cast<CPortClient*>(user);
        ++client->m_frames;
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
};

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

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
