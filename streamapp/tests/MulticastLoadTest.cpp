// Load on the multicast paths in a network namespace of the test's own,
// where the groups are routed to loopback: RTSP sessions of one multicast
// URL join and leave eight groups at random while the multicast
// configuration of the RTSP entries and of the UDP and TS services flips
// every second. Afterwards the process holds what it held before.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/ProcessCounts.h"
#include "base/tests/TimerPoolTrim.h"
#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/rtsp/server/MulticastService.h"
#include "streamapp/rtsp/server/RtspMulticastService.h"
#include "streamapp/rtsp/server/SvrSessionBase.h"
#include "streamapp/tests/GroupListener.h"
#include "streamapp/tests/MulticastEntries.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using MulticastTest::CGroupListener;
using MulticastTest::entryOf;
using MulticastTest::remoteOfChannel0;
using Orvik::Test::eventually;
using ServerTest::CRawClient;
using ServerTest::CServedHost;
using ServerTest::CServerConfig;
using ServerTest::CTestRtspServer;

std::string h264Aac()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    return clip;
}

const int groupCount = 8;

std::string groupOf(int index) { return "224.1.3." + std::to_string(index + 1); }
int videoPortOf(int index) { return 41000 + 4 * index; }

// Flips the multicast configuration every second on a thread of its own,
// the configuration thread of the services while it runs: the RTSP
// entries' port and TTL, the UDP entry on and off and over two ports, the
// TS entry's port (its channel goes through the release queue) and, every
// third flip, the remote channel. Leaves both services' entries disabled.
class CConfigFlipper {
public:
    explicit CConfigFlipper(CServerConfig& config)
        : m_config(config)
        , m_thread([this] { run(); })
    {
    }
    ~CConfigFlipper()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        CMulticastConfig off;
        off.m_udp_multicast.push_back(entryOf("224.1.3.50", 42000, 1, false));
        off.m_ts_multicast.push_back(entryOf("224.1.3.51", 42100, 1, false));
        CUdpMulticastService::instance().setRemoteChannelConfig(remoteOfChannel0(true));
        CTsMulticastService::instance().setRemoteChannelConfig(remoteOfChannel0(true));
        CUdpMulticastService::instance().setMulticastConfig(off);
        CTsMulticastService::instance().setMulticastConfig(off);
    }
    int flips() const { return m_flips; }

private:
    void run()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        while (!m_stop) {
            guard.unlock();
            flip();
            guard.lock();
            m_wake.wait_for(guard, std::chrono::seconds(1), [this] { return m_stop; });
        }
    }
    void flip()
    {
        const bool odd = m_flips % 2 == 1;
        m_config.config.multicast.m_rtp_multicast = { entryOf("224.1.3.100", odd ? 40020 : 40000, odd ? 2 : 4) };
        m_config.config.multicast.m_rtp_multicast_audio = { entryOf("224.1.3.100", odd ? 40030 : 40010, odd ? 2 : 4) };
        m_config.apply();
        CMulticastConfig services;
        services.m_udp_multicast.push_back(entryOf("224.1.3.50", odd ? 42010 : 42000, 1, m_flips % 4 < 2));
        services.m_ts_multicast.push_back(entryOf("224.1.3.51", odd ? 42110 : 42100, 1));
        CUdpMulticastService::instance().setMulticastConfig(services);
        CTsMulticastService::instance().setMulticastConfig(services);
        if (m_flips % 3 == 2) {
            const bool remote = m_flips % 6 == 5;
            CUdpMulticastService::instance().setRemoteChannelConfig(remoteOfChannel0(remote));
            CTsMulticastService::instance().setRemoteChannelConfig(remoteOfChannel0(remote));
        }
        ++m_flips;
    }

    CServerConfig& m_config;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<int> m_flips { 0 };
    std::thread m_thread;
};

// One RTSP session of the multicast URL: DESCRIBE, SETUP of the video track
// to a group of the eight or to the entry's (an empty group), perhaps the
// audio track too, and PLAY. What failed, for the test's message.
class CMember {
public:
    CMember(int port, const std::string& url, const std::string& group, int videoPort, bool audio)
        : client(port)
    {
        if (!client.connected) {
            failure = "no connection";
            return;
        }
        client.request("DESCRIBE", url, "Accept: application/sdp\r\n");
        std::string described = client.reply();
        if (CRawClient::status(described) != 200) {
            failure = "DESCRIBE: " + described;
            return;
        }
        std::string session;
        const int tracks = audio ? 2 : 1;
        for (int track = 0; track < tracks; ++track) {
            std::string transport = "RTP/AVP;multicast";
            if (!group.empty()) {
                const int at = videoPort + 2 * track;
                transport += ";destination=" + group + ";port=" + std::to_string(at) + "-" + std::to_string(at + 1)
                    + ";ttl=1";
            }
            client.request("SETUP", url + "/trackID=" + std::to_string(track),
                "Transport: " + transport + "\r\n" + (session.empty() ? "" : "Session: " + session + "\r\n"));
            std::string setup = client.reply();
            if (CRawClient::status(setup) != 200) {
                failure = "SETUP: " + setup;
                return;
            }
            size_t at = setup.find("Session: ");
            session = setup.substr(at + 9, setup.find_first_of(";\r", at + 9) - at - 9);
        }
        id = session;
        client.request("PLAY", url, "Session: " + session + "\r\n");
        std::string played = client.reply();
        if (CRawClient::status(played) != 200) {
            failure = "PLAY: " + played;
            return;
        }
        playing = true;
    }

    CRawClient client;
    std::string id;
    std::string failure;
    bool playing = false;
};

// The datagrams each group's video port has had, read without waiting.
class CGroups {
public:
    CGroups()
    {
        for (int i = 0; i < groupCount; ++i) {
            m_listeners.emplace_back(new CGroupListener(groupOf(i).c_str(), videoPortOf(i)));
            m_seen.push_back(0);
        }
    }
    void drain()
    {
        for (int i = 0; i < groupCount; ++i) {
            m_seen[static_cast<size_t>(i)] += m_listeners[static_cast<size_t>(i)]->drained();
        }
    }
    int groupsWithMedia() const
    {
        return static_cast<int>(std::count_if(m_seen.begin(), m_seen.end(), [](size_t n) { return n > 0; }));
    }

private:
    std::vector<std::unique_ptr<CGroupListener>> m_listeners;
    std::vector<size_t> m_seen;
};

class MulticastLoad : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        if (IsSkipped()) {
            return;
        }
        NetTest::startReactor();
    }
};

template <class Channel> bool started(const std::shared_ptr<Channel>& channel)
{
    return channel != nullptr && channel->started();
}

bool everythingGone()
{
    return CSvrSessionBase::sessionCount() == 0 && CRtspMulticastService::instance().activeCount() == 0
        && CRtspMulticastService::instance().parkedCount() == 0 && CRtspMulticastChannel::liveCount() == 0
        && !started(CUdpMulticastService::instance().channel(0))
        && !started(CTsMulticastService::instance().channel(0));
}

// Sessions join and leave at random, up to 64 at once: some leave after
// DESCRIBE, the players send their video (and some their audio) to one of
// eight groups or to the entry's, and leave with a TEARDOWN or by dropping
// the connection. All the while the configuration flips every second. Every
// player is answered, every group gets media, and once all have gone the
// process holds the descriptors and threads it held after a first round of
// 150 (as many at once) and its heap but for the packet cache's reuse (8 MB
// of slack: a session that kept 16 KB would leave 8 MB more).
TEST_F(MulticastLoad, SessionsJoinAndLeaveGroupsWhileTheConfigurationFlips)
{
    Orvik::Test::CTimerPoolTrim timerPool;
    CServedHost host(h264Aac());
    CServerConfig config;
    config.config.multicast.m_rtp_multicast = { entryOf("224.1.3.100", 40000, 4) };
    config.config.multicast.m_rtp_multicast_audio = { entryOf("224.1.3.100", 40010, 4) };
    config.apply();
    CTestRtspServer server;
    const std::string url = server.url("cam/realmonitor?channel=1&subtype=0&unicast=false");
    CGroups groups;
    std::mt19937 random(95);
    int players = 0;
    int failures = 0;
    int flips = 0;
    auto round = [&](int joins, size_t atOnce) {
        CConfigFlipper flipper(config);
        std::vector<std::unique_ptr<CMember>> members;
        int joined = 0;
        // Joins go on past the count until the configuration has flipped
        // under them (the first flip comes as the flipper starts).
        auto joining = [&] { return joined < joins || flipper.flips() < 2; };
        while (joining() || !members.empty()) {
            groups.drain();
            if (joining() && members.size() < atOnce && (members.empty() || random() % 3 != 0)) {
                ++joined;
                const unsigned kind = random() % 8;
                if (kind == 0) {
                    CRawClient client(server.port());
                    client.request("DESCRIBE", url, "Accept: application/sdp\r\n");
                    EXPECT_EQ(200, CRawClient::status(client.reply())) << joined;
                    continue;
                }
                const int group = static_cast<int>(random() % groupCount);
                const bool entryGroup = kind == 1;
                members.emplace_back(new CMember(server.port(), url, entryGroup ? std::string() : groupOf(group),
                    videoPortOf(group), random() % 2 == 0));
                ++players;
                if (!members.back()->playing && ++failures <= 5) {
                    ADD_FAILURE() << "join " << joined << ": " << members.back()->failure;
                }
                continue;
            }
            size_t leaving = random() % members.size();
            if (random() % 2 == 0 && members[leaving]->playing) {
                members[leaving]->client.request("TEARDOWN", url, "Session: " + members[leaving]->id + "\r\n");
                EXPECT_EQ(200, CRawClient::status(members[leaving]->client.reply()));
            }
            members.erase(members.begin() + static_cast<long>(leaving));
        }
        flips += flipper.flips();
    };
    round(150, 64);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually(everythingGone, 120000));
    ASSERT_TRUE(eventually([&] { return server.running() == 0; }, 120000));
    const int fds = Orvik::Test::openDescriptors();
    const int threads = Orvik::Test::threadCount();
    const std::string threadNames = Orvik::Test::threadNames();
    const size_t heap = Orvik::Test::heapInUse();
    players = 0;
    flips = 0;
    round(500, 64);
    EXPECT_EQ(0, failures) << players << " players";
    EXPECT_GT(players, 350);
    EXPECT_GT(flips, 1);
    EXPECT_EQ(groupCount, groups.groupsWithMedia());
    EXPECT_TRUE(eventually(everythingGone, 120000))
        << CSvrSessionBase::sessionCount() << " sessions, " << CRtspMulticastChannel::liveCount() << " channels";
    EXPECT_TRUE(eventually([&] { return server.running() == 0; }, 120000)) << server.running();
    EXPECT_TRUE(eventually([&] { return Orvik::Test::openDescriptors() <= fds; }, 60000))
        << Orvik::Test::openDescriptors() << " descriptors, " << fds << " before";
    EXPECT_TRUE(eventually([&] { return Orvik::Test::threadCount() <= threads; }, 60000))
        << Orvik::Test::threadNames() << "\nbefore: " << threadNames;
    const size_t slack = 8 * 1024 * 1024;
    EXPECT_TRUE(eventually([&] { return Orvik::Test::heapInUse() <= heap + slack; }, 60000))
        << Orvik::Test::heapInUse() << " heap bytes in use, " << heap << " before";
    RecordProperty("players", std::to_string(players));
    RecordProperty("flips", std::to_string(flips));
    RecordProperty("heap_bytes_before", std::to_string(heap));
    RecordProperty("heap_bytes_after", std::to_string(Orvik::Test::heapInUse()));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
