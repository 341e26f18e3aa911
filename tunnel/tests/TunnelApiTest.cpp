// The tunnel end to end through the client's flat interface: the test
// process is the client, our device process (device_end, the proxy server)
// and the rig's GStreamer RTSP server share the device's namespace, and the
// stand-in servers have a third; the bridge "tabr" joins them: client
// 10.205.0.1, device 10.205.0.2, servers 10.205.0.3. ffmpeg reads the
// device's stream through the mapped port, over each kind of link, and
// directly on the device, and the project's stream client reads it through
// the port; the decoded frames must be equal.
#include "tunnel/Proxy/ProxyClientCWrap.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/VxavPayloads.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "tunnel/tests/BridgePeers.h"
#include "tunnel/tests/PeerProcess.h"
#include "tunnel/tests/TunnelEnds.h"

using Orvik::Test::eventually;
using TunnelTest::CPeerProcess;
using TunnelTest::run;

namespace {

const char* const password = "pw-of-the-tunnel";
const char* const clientIp = "10.205.0.1";
const char* const deviceIp = "10.205.0.2";
const char* const serversIp = "10.205.0.3";

// The md5 column of framemd5 lines of the first video stream.
std::vector<std::string> videoFrames(const std::string& text)
{
    std::vector<std::string> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 2, "0,") == 0) {
            frames.push_back(line.substr(line.rfind(',') + 1));
        }
    }
    return frames;
}

// One stream client through its flat API: plays when ready, keeps the
// frames' payloads and the codes.
class CStreamReader {
public:
    CStreamReader()
    {
        StreamClientCreateParam param = { &CStreamReader::onData, &CStreamReader::onMessage, 0 };
        m_handle = StreamClient_Create(&param, this);
    }
    ~CStreamReader()
    {
        StreamClient_Close(m_handle);
        StreamClient_Destroy(m_handle);
    }
    int start(const std::string& url)
    {
        StreamClientUrl record = {};
        strncpy(record.url, url.c_str(), sizeof(record.url) - 1);
        return StreamClient_Start(m_handle, &record);
    }
    bool ended(int limitMs)
    {
        return eventually(
            [&] {
                std::lock_guard<std::mutex> guard(m_lock);
                return std::find(m_codes.begin(), m_codes.end(), 1) != m_codes.end();
            },
            limitMs);
    }
    // The H.264 payloads (Annex B), in order.
    std::vector<std::string> video()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        for (const std::string& p : m_payloads) {
            if (p.compare(0, 4, std::string("\0\0\0\1", 4)) == 0 || p.compare(0, 3, std::string("\0\0\1", 3)) == 0) {
                out.push_back(p);
            }
        }
        return out;
    }

private:
    static int onData(const char* bytes, int32_t length, void* user)
    {
        CStreamReader* reader = static_cast<CStreamReader*>(user);
        int payload = 0;
        int offset = Orvik::StreamSvr::getVxavPayloadOffset(reinterpret_cast<const uint8_t*>(bytes), length, payload);
        std::lock_guard<std::mutex> guard(reader->m_lock);
        if (offset > 0) {
            reader->m_payloads.emplace_back(bytes + offset, static_cast<size_t>(payload));
        }
        return 0;
    }
    static void onMessage(int32_t code, void* user)
    {
        CStreamReader* reader = static_cast<CStreamReader*>(user);
        {
            std::lock_guard<std::mutex> guard(reader->m_lock);
            reader->m_codes.push_back(code);
        }
        if (code == 2) {
            StreamClientPlayParam play = { 0, -1.0f, 0.0f, 1.0f };
            StreamClient_Play(reader->m_handle, &play);
        }
    }

    StreamClientHandle* m_handle = nullptr;
    std::mutex m_lock;
    std::vector<int> m_codes;
    std::vector<std::string> m_payloads;
};

class TunnelApi : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        PrivateNetwork::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (run("command -v unshare && command -v nsenter && command -v ffmpeg && command -v ffprobe") != 0) {
            GTEST_SKIP() << "needs unshare, nsenter, ffmpeg and ffprobe";
        }
        ASSERT_EQ(0, run("ip link show tabr || (ip link add tabr type bridge && ip addr add 10.205.0.1/24 dev tabr"
                         " && ip link set tabr up && ip route add default via 10.205.0.3)"));
    }

    void TearDown() override
    {
        if (m_handle != nullptr) {
            VXProxyClientRelease(m_handle);
        }
        m_rtsp.reset();
        m_device.stop();
        m_servers.stop();
        run("ip link del tad0");
        run("ip link del tas0");
    }

    bool startOnBridge(CPeerProcess& process, const std::string& name, const std::string& setup,
                       const std::vector<std::string>& command, const char* mac)
    {
        return TunnelTest::startOnBridge(process, "tabr", name, setup, command, mac);
    }

    void startServers(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> command = { "python3", P2P_STANDIN_SCRIPT, "--host", serversIp, "--user",
                                             "P2PClient", "--password", password, "--stun-scrambled-only" };
        command.insert(command.end(), options.begin(), options.end());
        ASSERT_TRUE(startOnBridge(m_servers, "tas", "ip addr add 10.205.0.3/24 dev tas1", command,
                                  "02:00:0a:cd:00:03"));
        std::string line = m_servers.waitFor("ready ");
        ASSERT_FALSE(line.empty());
        m_port = std::stoi(line.substr(6));
    }

    // The device and, in its namespace, the RTSP server on its 127.0.0.1.
    void startDevice()
    {
        std::vector<std::string> command = { DEVICE_END, "D1", std::string(serversIp) + ":" + std::to_string(m_port),
                                             password };
        ASSERT_TRUE(startOnBridge(m_device, "tad", "ip addr add 10.205.0.2/24 dev tad1", command,
                                  "02:00:0a:cd:00:02"));
        ASSERT_FALSE(m_device.waitFor("state 3").empty());
        Orvik::StreamSvr::Rig::ServerOptions options;
        options.clip = Orvik::StreamSvr::Rig::h264AacClip();
        m_clip = options.clip;
        options.launcher = { "/usr/bin/nsenter", "-t", std::to_string(m_device.pid()), "-n", "--" };
        m_rtsp.reset(new Orvik::StreamSvr::Rig::CRtspServer(options));
        ASSERT_TRUE(m_rtsp->start()) << m_rtsp->errors();
    }

    // A client mapping the device's RTSP port; the local port once connected.
    int map(int serverPort, int relay, int local)
    {
        m_handle = VXProxyClientInit(serversIp, serverPort, password);
        EXPECT_NE(nullptr, m_handle);
        if (m_handle == nullptr) {
            return 0;
        }
        VXProxySetOption(m_handle, VXProxyOptionRelay, relay);
        VXProxySetOption(m_handle, VXProxyOptionLocal, local);
        // The tunnel stays on the link it found.
        VXProxySetOption(m_handle, VXProxyOptionLinkSwitch, 0);
        int port = 0;
        EXPECT_EQ(0, VXProxyClientAddPort(m_handle, "D1", m_rtsp->port(), &port));
        int state = -1;
        EXPECT_TRUE(eventually(
            [&] {
                VXProxyClientChannelstate(m_handle, port, &state);
                return state != 0;
            },
            120000));
        EXPECT_EQ(1, state);
        return state == 1 ? port : 0;
    }

    std::string direct(const std::string& tail)
    {
        return "nsenter -t " + std::to_string(m_device.pid()) + " -n " + tail;
    }

    CPeerProcess m_servers;
    CPeerProcess m_device;
    std::unique_ptr<Orvik::StreamSvr::Rig::CRtspServer> m_rtsp;
    int m_port = 0;
    std::string m_clip;
    VXProxyHandle m_handle = nullptr;
};

// Over each kind of link: ffprobe sees the stream's two media through the
// mapped port, ffmpeg's decoded frames through it equal a read on the
// device itself, and the stream client's frames decode to the clip's
// pictures. The remote information names the link's peer.
TEST_F(TunnelApi, RtspThroughEachLinkEqualsADirectRead)
{
    struct Case {
        const char* name;
        std::vector<std::string> servers;
        // 0: the stand-in's port; else a port nobody serves, so the P2P
        // way has no server.
        int serverPort;
        int relay;
        int local;
        const char* peer;
    } cases[] = {
        { "P2P", {}, 0, 0, 0, deviceIp },
        { "local network", {}, 9, 0, 1, deviceIp },
        // Candidates nobody answers: the direct way fails, the agent carries it.
        { "relay", { "--relay", "--bogus-candidates", "10.205.0.250:9" }, 0, 1, 0, serversIp },
    };
    const std::string read = "ffmpeg -v error -rtsp_transport tcp -i rtsp://127.0.0.1:";
    const std::string frames = "/live -map 0:v -f framemd5 - 2>/dev/null";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startServers(c.servers);
        startDevice();
        int port = map(c.serverPort != 0 ? c.serverPort : m_port, c.relay, c.local);
        ASSERT_NE(0, port);
        VXProxyRemoteInfo info;
        ASSERT_EQ(0, VXProxyClientQueryRemoetInfo(m_handle, port, &info));
        EXPECT_EQ("D1", std::string(info.deviceId, strnlen(info.deviceId, sizeof(info.deviceId))));
        EXPECT_EQ(c.peer, std::string(info.natIp, strnlen(info.natIp, sizeof(info.natIp))));
        std::string probe = Orvik::Test::commandOutput("ffprobe -v error -rtsp_transport tcp -show_entries "
                                                       "stream=codec_name -of csv=p=0 rtsp://127.0.0.1:" +
                                                       std::to_string(port) + "/live 2>&1");
        EXPECT_NE(std::string::npos, probe.find("h264")) << probe;
        EXPECT_NE(std::string::npos, probe.find("aac")) << probe;
        std::vector<std::string> through =
            videoFrames(Orvik::Test::commandOutput(read + std::to_string(port) + frames));
        std::vector<std::string> there =
            videoFrames(Orvik::Test::commandOutput(direct(read + std::to_string(m_rtsp->port()) + frames)));
        EXPECT_GE(there.size(), 90u);
        EXPECT_EQ(there, through);
        {
            // The whole clip, as the stream client hands its frames on.
            static const int started = Orvik::NetFramework::InitNetFramework(4, 0);
            ASSERT_EQ(0, started);
            InitStreamAppComponentLibrary();
            std::vector<std::string> clip = Orvik::StreamSvr::RtpTest::md5Column(Orvik::Test::commandOutput(
                "ffmpeg -v error -nostdin -i " + m_clip + " -map 0:v -fps_mode passthrough -f framemd5 -"));
            CStreamReader reader;
            ASSERT_EQ(0, reader.start("rtsp://127.0.0.1:" + std::to_string(port) + "/live"));
            EXPECT_TRUE(reader.ended(60000));
            EXPECT_EQ(clip, Orvik::StreamSvr::SessionTest::pictureMd5s(reader.video(), "h264"));
            EXPECT_EQ(100u, clip.size());
        }
        VXProxyRate rate;
        EXPECT_EQ(0, VXProxyClientQueryRate(m_handle, port, &rate));
        EXPECT_GT(rate.recvKBytesLow, 100u) << "the stream came through the channel";
        EXPECT_EQ(0, VXProxyClientDelPort(m_handle, port));
        VXProxyClientRelease(m_handle);
        m_handle = nullptr;
        m_rtsp.reset();
        m_device.stop();
        m_servers.stop();
        run("ip link del tad0");
        run("ip link del tas0");
    }
}

// A host of the LAN cannot use the mapping: from the servers' namespace the
// client's bridge address refuses the mapped port, which 127.0.0.1 serves.
TEST_F(TunnelApi, LanHostCannotReachTheMappedPort)
{
    startServers();
    startDevice();
    int port = map(m_port, 0, 0);
    ASSERT_NE(0, port);
    const std::string connect = "timeout 20 bash -c 'exec 3<>/dev/tcp/";
    EXPECT_EQ(0, run(connect + "127.0.0.1/" + std::to_string(port) + "'"));
    EXPECT_NE(0, run("nsenter -t " + std::to_string(m_servers.pid()) + " -n " + connect + clientIp + "/" +
                     std::to_string(port) + "'"));
    // A port that listens on every address is reachable from there.
    int open = TunnelTest::tcpListen("0.0.0.0", 7999);
    ASSERT_GE(open, 0);
    EXPECT_EQ(0, run("nsenter -t " + std::to_string(m_servers.pid()) + " -n " + connect + clientIp + "/7999'"));
    close(open);
}

} // namespace
