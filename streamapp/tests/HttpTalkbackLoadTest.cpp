// 500 talk connections through the test host's web port at once, each
// leaving its own way: challenged and silent, mid-way through its second
// header, mid-packet, with the device's audio unread, or closing after its
// talk. (The host's talk encoder feeds a bounded number of listeners, so only
// the first talker is required to hear it.)
// Sessions, decoder devices, descriptors and threads come back to where they
// were. The host's decoder is replaced by one that makes a device per talk
// (a device's speaker takes one talk at a time).
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/tests/ProcessCounts.h"
#include "base/tests/TimerPoolTrim.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/host/AudioDec.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/rtsp/server/HttpTalkbackSvrSession.h"
#include "streamapp/rtsp/server/MulticastService.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/tests/CountingSpeakers.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/TransportStrategy.h"

namespace Orvik {
namespace StreamApp {
namespace {

using Orvik::Test::eventually;

using TalkTest::CCountingDevice;
using TalkTest::CManyDevices;
using TalkTest::CManyDevicesFactory;

HostTest::CHostRoot* root = nullptr;
Component::TComPtr<IStreamApp> app;
CManyDevicesFactory* devices = nullptr;

class LoadEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        NetTest::startReactor();
        std::string clip = StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                                "sine=frequency=440:sample_rate=8000 -t 20 -c:v libx264 -g 25 -bf 0 "
                                                "-pix_fmt yuv420p -c:a pcm_alaw -ac 1 -shortest",
            "mov");
        root = new HostTest::CHostRoot(R"({"SerialNo": "TH0098", "DeviceClass": "IPC", "VideoInputs": 1,
            "AudioInputs": 1, "WebPort": 0, "Channels": [{"Talk": {"Clip": ")"
                + clip + R"("}}]})",
            ServerTest::serverUsers());
        int port = StreamSvr::Rig::freePort();
        root->config().setConfig("RTSP",
            HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
        root->config().setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        root->config().setConfig("Encode", HostTest::json(R"([{"MainFormat": [{"VideoEnable": false}]}])"));
        devices = new CManyDevicesFactory;
        initStreamAppServerComponent();
        InitStreamAppComponentLibrary();
        app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, app.get());
        int basic = RtspSvrSessionConfig::authBasic;
        ASSERT_TRUE(app->setConfig(RtspSvrConfigRtspAuthType, &basic));
        ASSERT_EQ(0, app->StartSvr(0));
        // The TS multicast service (made when the server first hears its
        // configuration, which may come late) keeps a timer thread: made
        // here, before any count is taken.
        CTsMulticastService::instance();
    }
    void TearDown() override
    {
        app->stop(true);
        app = Component::TComPtr<IStreamApp>();
        // The adaptive sender's threads are joined before the process ends.
        StreamSvr::CTransportStrategy::globalUninit();
        // The forced stop returned once no talk held the decoder.
        EXPECT_EQ(0, devices->holders());
        delete devices;
        delete root;
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new LoadEnvironment);

const char bareRequest[] = "POST /videotalk HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: load\r\n\r\n";
// admin:secret
const char signedRequest[]
    = "POST /videotalk HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n";

std::string packet(const std::string& payload)
{
    uint32_t n = static_cast<uint32_t>(payload.size());
    return std::string { '$', 0, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
        static_cast<char>(n) }
    + payload;
}

bool sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the bytes hold a whole header; false on a close or 60 s.
bool readHeader(int fd, std::string& bytes)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bytes.find("\r\n\r\n") == std::string::npos) {
        pollfd ready = { fd, POLLIN, 0 };
        if (std::chrono::steady_clock::now() > deadline || poll(&ready, 1, 1000) < 0) {
            return false;
        }
        if ((ready.revents & POLLIN) == 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

enum Leave { afterChallenge, midHeader, midPacket, deviceAudioUnread, afterTalk, leaveKinds };

// One talker: true when it got as far as its way of leaving needs.
bool talker(int port, Leave leave, std::atomic<int>& ready, int total, bool mustHear = false)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && sendAll(fd, bareRequest);
    std::string reply;
    ok = ok && readHeader(fd, reply) && reply.compare(0, 12, "HTTP/1.1 401") == 0;
    const std::string audio(160, 'v');
    if (ok && leave == midHeader) {
        ok = sendAll(fd, std::string(signedRequest).substr(0, 40));
    } else if (ok && leave != afterChallenge) {
        std::string answer;
        ok = sendAll(fd, signedRequest) && readHeader(fd, answer) && answer.compare(0, 15, "HTTP/1.1 200 OK") == 0;
        for (int i = 0; ok && i < 5; ++i) {
            ok = sendAll(fd, packet(audio));
        }
        if (ok && leave == midPacket) {
            ok = sendAll(fd, packet(audio).substr(0, 60));
        }
        if (ok && mustHear) {
            // Device audio behind the reply, or soon after it.
            std::string heard = answer.substr(answer.find("\r\n\r\n") + 4);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (ok && heard.empty()) {
                char buffer[4096];
                pollfd ready = { fd, POLLIN, 0 };
                ok = std::chrono::steady_clock::now() < deadline && poll(&ready, 1, 1000) >= 0;
                if (ok && (ready.revents & POLLIN) != 0) {
                    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                    ok = n > 0;
                    if (ok) {
                        heard.append(buffer, static_cast<size_t>(n));
                    }
                }
            }
            ok = ok && heard[0] == '$';
        }
    }
    // All open at once before any leaves.
    ++ready;
    eventually([&] { return ready.load() >= total; }, 120000);
    if (leave == afterTalk && fd >= 0) {
        shutdown(fd, SHUT_WR);
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

TEST(HttpTalkLoad, FiveHundredTalkersLeaveNothingBehind)
{
    const int port = root->host().webPort();
    ASSERT_GT(port, 0);
    Orvik::Test::CTimerPoolTrim timerPool;
    // 500 talkers on a loaded machine may outlast the first-request wait:
    // here only the talkers end their connections.
    struct LongWaits {
        LongWaits() { CSessionManager::setPendingWaits(120000000, 120000000); }
        ~LongWaits() { CSessionManager::setPendingWaits(CSessionManager::listenerWaitUs, CSessionManager::hostWaitUs); }
    } longWaits;
    // One talk first, so that pools and caches are up before the counts.
    {
        std::atomic<int> ready { 0 };
        ASSERT_TRUE(talker(port, deviceAudioUnread, ready, 1, true));
        ASSERT_TRUE(eventually([] { return CHttpTalkbackSvrSession::liveCount() == 0; }, 60000));
    }
    const int descriptors = Orvik::Test::openDescriptors();
    const int threads = Orvik::Test::threadCount();
    const long playedBefore = CCountingDevice::played;

    const int total = 500;
    std::atomic<int> ready { 0 };
    std::atomic<int> reached { 0 };
    std::atomic<int> failedBy[leaveKinds] = {};
    std::atomic<int> peak { 0 };
    std::vector<std::thread> talkers;
    std::mt19937 random(97);
    for (int i = 0; i < total; ++i) {
        Leave leave = static_cast<Leave>(random() % leaveKinds);
        talkers.emplace_back([&, leave] {
            if (talker(port, leave, ready, total)) {
                ++reached;
            } else {
                ++failedBy[leave];
            }
        });
    }
    EXPECT_TRUE(eventually(
        [&] {
            int now = CHttpTalkbackSvrSession::liveCount();
            if (now > peak) {
                peak = now;
            }
            return ready.load() >= total;
        },
        180000));
    for (std::thread& t : talkers) {
        t.join();
    }
    EXPECT_EQ(total, reached.load()) << "short of their way out, by way: " << failedBy[0] << " " << failedBy[1] << " "
                                     << failedBy[2] << " " << failedBy[3] << " " << failedBy[4];
    EXPECT_GE(peak.load(), total / 2) << "talks were not open at the same time";
    EXPECT_GT(CCountingDevice::played - playedBefore, 0);

    EXPECT_TRUE(eventually([] { return CHttpTalkbackSvrSession::liveCount() == 0; }, 120000))
        << CHttpTalkbackSvrSession::liveCount() << " sessions left";
    EXPECT_TRUE(eventually([] { return CManyDevices::live == 0; }, 60000)) << CManyDevices::live << " devices held";
    EXPECT_TRUE(eventually([&] { return Orvik::Test::openDescriptors() <= descriptors; }, 60000))
        << Orvik::Test::openDescriptors() << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(eventually([&] { return Orvik::Test::threadCount() <= threads; }, 60000))
        << Orvik::Test::threadCount() << " threads, " << threads << " before: " << Orvik::Test::threadNames();
}

// A talker that stays: challenged, or let in and talking; its socket, or -1.
int openTalk(int port, bool letIn)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && sendAll(fd, bareRequest) && readHeader(fd, reply) && reply.compare(0, 12, "HTTP/1.1 401") == 0;
    if (ok && letIn) {
        std::string answer;
        ok = sendAll(fd, signedRequest) && readHeader(fd, answer) && answer.compare(0, 15, "HTTP/1.1 200 OK") == 0
            && sendAll(fd, packet(std::string(160, 'v')));
    }
    if (!ok && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Whether the server closed the connection by the deadline, reading what
// it sends first.
bool closedByServer(int fd, std::chrono::steady_clock::time_point deadline)
{
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready = { fd, POLLIN, 0 };
        if (poll(&ready, 1, 1000) < 0) {
            return false;
        }
        if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[4096];
        if (recv(fd, buffer, sizeof(buffer), 0) <= 0) {
            return true;
        }
    }
    return false;
}

// A forced stop ends the open talks and returns only once they are
// destroyed, each with its reference to the host's decoder: the host may
// unload the decoder right after it.
TEST(HttpTalkLoad, AForcedStopReturnsOnceEveryTalkIsGone)
{
    ASSERT_TRUE(eventually([] { return CHttpTalkbackSvrSession::liveCount() == 0; }, 60000));
    // The challenged talkers stay open past the first-request wait.
    struct LongWaits {
        LongWaits() { CSessionManager::setPendingWaits(120000000, 120000000); }
        ~LongWaits() { CSessionManager::setPendingWaits(CSessionManager::listenerWaitUs, CSessionManager::hostWaitUs); }
    } longWaits;
    const int port = root->host().webPort();
    std::vector<int> talks;
    for (int i = 0; i < 20; ++i) {
        talks.push_back(openTalk(port, i % 4 != 0));
        ASSERT_GE(talks.back(), 0) << i;
    }
    // A decoder device for each talker let in, none for the challenged ones.
    ASSERT_TRUE(eventually([] { return CManyDevices::live == 15; }, 60000)) << CManyDevices::live;
    ASSERT_EQ(20, CHttpTalkbackSvrSession::liveCount());

    EXPECT_EQ(0, app->stop(true));
    EXPECT_EQ(0, CHttpTalkbackSvrSession::liveCount());
    EXPECT_EQ(0, devices->holders());
    EXPECT_EQ(0, CManyDevices::live.load());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int fd : talks) {
        EXPECT_TRUE(closedByServer(fd, deadline));
        close(fd);
    }
    ASSERT_EQ(0, app->StartSvr(0));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
