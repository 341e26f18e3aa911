/*
 * Checks how JSON configuration becomes typed records, and how those records compare, copy and
 * feed the RTSP session settings. Most tests go through recordOf, which stores a value in a
 * temporary host, lets a supplier deliver the resulting record to a sink and returns it as the
 * base type; the test then casts it to the record it expects. The comparison tests build their
 * records by hand instead and change one field at a time.
 */
#include "streamapp/config/ConfigRecords.h"

#include <gtest/gtest.h>

#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/config/StreamEncryptConfig.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/LogLines.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CFollowing;
using HostTest::CHostRoot;
using HostTest::CRecordSink;
using HostTest::json;

// The record the supplier makes of this value of a configuration.
template <typename Record>
Memory::TSharedPtr<IConfigItems> recordOf(CHostRoot& root, const char* name, const char* value)
{
    // Stored before the supplier is made, so the supplier finds this value when it starts and
    // delivers exactly one record.
    root.config().setConfig(name, json(value));
    CRecordSink sink;
    CFollowing supplier(sink, {name});
    std::vector<Memory::TSharedPtr<IConfigItems>> records = sink.records(name);
    EXPECT_EQ(1u, records.size());
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value. If
    // nothing came, an empty pointer is returned and the caller's cast yields null.
    EXPECT_NE(nullptr, records.empty() ? nullptr : dynamic_cast<const Record*>(records.back().get()));
    // The shared pointer keeps the record alive after the sink and the supplier are gone.
    return records.empty() ? Memory::TSharedPtr<IConfigItems>() : records.back();
}

TEST(ConfigRecordsTest, MulticastEntries)
{
    CHostRoot root;
    Memory::TSharedPtr<IConfigItems> record = recordOf<CMulticastConfig>(root, "Multicast", R"({
        "RTP": [{"Enable": false, "MulticastAddr": "224.1.1.1", "Port": 40000, "TTL": 0, "IPType": "IPV4",
                 "LocalAddr": "10.0.0.1", "IPV6": "::1"},
                {"Enable": true, "MulticastAddr": "224.1.1.2", "Port": 40016, "TTL": 8, "IPType": "IPV6",
                 "LocalAddr": "10.0.0.1", "IPV6": "fe80::1"}],
        "TS": [{"Enable": true, "TTL": 0}, {"TTL": 5}],
        "UDP": [{}],
        "RTPAudio": [{"Enable": true, "Mixed": true, "MulticastAddr": "239.0.0.1"},
                     {"Enable": true, "Mixed": false, "MulticastAddr": "239.0.0.2"},
                     {"Enable": true, "Mixed": true}]})");
    const CMulticastConfig* m = dynamic_cast<const CMulticastConfig*>(record.get());
    ASSERT_NE(nullptr, m);
    // The table below takes references to elements by index, so the sizes have to be right first.
    ASSERT_EQ(2, m->rtp_size());
    ASSERT_EQ(2, m->ts_size());
    ASSERT_EQ(1, m->udp_size());
    ASSERT_EQ(3, m->rtp_audio_size());
    struct Expected {
        const MulticastItemConfig& item;
        bool enable;
        const char* multicastAddr;
        const char* localAddr;
        int ttl;
    };
    // An RTP entry keeps a TTL of 0, whereas TS and UDP entries turn 0 or a missing TTL into 64.
    // With IPType "IPV6" the local address comes from the IPV6 member: entry 1 gives fe80::1, not
    // 10.0.0.1. A missing Enable counts as off.
    const Expected expected[] = {
        {m->m_rtp_multicast[0], false, "224.1.1.1", "10.0.0.1", 0},
        {m->m_rtp_multicast[1], true, "224.1.1.2", "fe80::1", 8},
        {m->m_ts_multicast[0], true, "", "", 64},
        {m->m_ts_multicast[1], false, "", "", 5},
        {m->m_udp_multicast[0], false, "", "", 64},
        // Audio entry 0: its RTP entry is off; mixed takes the RTP address.
        {m->m_rtp_multicast_audio[0], false, "224.1.1.1", "", 0},
        {m->m_rtp_multicast_audio[1], true, "239.0.0.2", "", 0},
        // No RTP entry at that index: off, and no address to take.
        {m->m_rtp_multicast_audio[2], false, "", "", 0},
    };
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].enable, expected[i].item.enable);
        EXPECT_EQ(expected[i].multicastAddr, expected[i].item.multicastAddr);
        EXPECT_EQ(expected[i].localAddr, expected[i].item.localAddr);
        EXPECT_EQ(expected[i].ttl, expected[i].item.ttl);
    }
}

TEST(ConfigRecordsTest, MulticastComparison)
{
    CMulticastConfig a;
    a.m_rtp_multicast.resize(2);
    a.m_ts_multicast.resize(1);
    a.m_udp_multicast.resize(1);
    a.m_rtp_multicast_audio.resize(1);
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*change)(CMulticastConfig&);
        const char* logged;
    };
    // Each case changes one thing and names text that the comparison logs for it. The size line is
    // matched by its RTP sizes, 2 and 2, although it is the audio array that grew from 1 to 2. In
    // the RTP case "[i]" is literal text; the element changed is number 1.
    const Case cases[] = {
        {"audio array longer", [](CMulticastConfig& b) { b.m_rtp_multicast_audio.resize(2); }, "rtp_size=2, rhs's=2"},
        {"rtp ttl", [](CMulticastConfig& b) { b.m_rtp_multicast[1].ttl = 1; }, "m_rtp_multicast[i] != rhs"},
        {"ts port", [](CMulticastConfig& b) { b.m_ts_multicast[0].port = 1; }, "m_ts_multicast[0] != rhs"},
        {"udp address", [](CMulticastConfig& b) { b.m_udp_multicast[0].localAddr = "x"; },
         "m_udp_multicast[0] != rhs"},
        {"audio stream", [](CMulticastConfig& b) { b.m_rtp_multicast_audio[0].streamType = "Main"; },
         "m_rtp_multicast_audio[0] != rhs"},
    };
    // Copy construction is tried here and assignment in the loop; both have to give an equal
    // record.
    CMulticastConfig same(a);
    EXPECT_TRUE(a == same);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMulticastConfig b;
        b = a;
        c.change(b);
        // Opened just before the comparison, so that its single log line is what gets counted.
        TestLog::CLogLines log;
        EXPECT_FALSE(a == b);
        EXPECT_EQ(1u, log.holding(c.logged).size());
    }
}

TEST(ConfigRecordsTest, RemoteDevicesByProtocol)
{
    CHostRoot root;
    Memory::TSharedPtr<IConfigItems> record = recordOf<CRemoteDevicesConfig>(root, "RemoteDevice", R"({
        "b-general": {"ProtocolType": "General", "HttpPort": 80, "Port": 37777, "RtspPort": 554,
                      "VideoInputs": [{"ServiceType": "TCP", "MainStreamUrl": "rtsp://m", "ExtraStreamUrl": "rtsp://e"}]},
        "a-onvif": {"ProtocolType": "Onvif", "HttpPort": 8080, "RtspPort": 554,
                    "VideoInputs": [{"MainStreamUrl": "rtsp://m"}]},
        "c-private": {"ProtocolType": "Private3", "HttpPort": 80, "Port": 37777, "VideoInputs": [{"ServiceType": null}]},
        "d-none": {"HttpPort": 81}})");
    const CRemoteDevicesConfig* d = dynamic_cast<const CRemoteDevicesConfig*>(record.get());
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(4, d->count());
    struct Expected {
        const char* name;
        int port;
        const char* serviceType;
        const char* mainUrl;
        const char* extraUrl;
    };
    // In member-name order.
    const Expected expected[] = {
        {"a-onvif", 8080, "AUTO", "", ""},
        {"b-general", 554, "TCP", "rtsp://m", "rtsp://e"},
        {"c-private", 37777, "AUTO", "", ""},
        {"d-none", 81, "AUTO", "", ""},
    };
    // The bound of 4 matches the count asserted above and the rows of the table.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        const RemoteDeviceItemConfig& device = d->m_devices[i];
        EXPECT_EQ(expected[i].name, device.name);
        EXPECT_EQ(expected[i].port, device.port);
        EXPECT_EQ(expected[i].serviceType, device.serviceType);
        EXPECT_EQ(expected[i].mainUrl, device.mainStreamUrl);
        EXPECT_EQ(expected[i].extraUrl, device.extraStreamUrl);
    }
}

TEST(ConfigRecordsTest, RemoteChannelsAssignOnlyWhenDifferent)
{
    CHostRoot root;
    Memory::TSharedPtr<IConfigItems> record = recordOf<CRemoteChannelsConfig>(
        root, "RemoteChannel", R"([{"Enable": true, "Device": "cam1", "Channel": 2}, {"Device": "cam2"}])");
    const CRemoteChannelsConfig* read = dynamic_cast<const CRemoteChannelsConfig*>(record.get());
    ASSERT_NE(nullptr, read);
    ASSERT_EQ(2, read->count());
    CRemoteChannelsConfig target(*read);
    // The buffer address before assigning an equal record; it has to be the same afterwards.
    const RemoteChannelItemConfig* storage = target.m_channels.data();
    target = *read;
    EXPECT_EQ(storage, target.m_channels.data());
    CRemoteChannelsConfig other(*read);
    // One field in the second channel is enough to make the records unequal, and the assignment
    // then has to carry the 9 over.
    other.m_channels[1].channel = 9;
    EXPECT_TRUE(target != other);
    target = other;
    EXPECT_TRUE(target == other);
    EXPECT_EQ(9, target.m_channels[1].channel);
}

TEST(ConfigRecordsTest, SessionConfigurationFromTheRecords)
{
    // A reference to the shared defaults. Each case below works on its own copy, so no value
    // passes from one case to the next.
    const RtspSvrSessionConfig& loaded = defaultRtspSvrSessionConfig();
    EXPECT_EQ(20000, loaded.rtpStartPort);
    EXPECT_EQ(-1, loaded.maxConns);
    EXPECT_EQ(13, loaded.timeZone);
    EXPECT_EQ(60, loaded.keepAliveTimeout);
    EXPECT_EQ(1460, loaded.mtu);
    EXPECT_EQ(1, loaded.streamsendstrategy_cfg.optionStrategy);
    EXPECT_EQ(0xFF, loaded.transportSupport);
    EXPECT_TRUE(loaded.RtspSvrConfigNeedRtcp);

    CHostRoot root;
    struct Case {
        const char* rtsp;
        int maxConns;
    };
    // A limit of 0, a negative one and a missing one all end as -1; a positive one such as 12 is
    // taken as it is.
    const Case cases[] = {
        {R"({"RTP": {"StartPort": 30000, "EndPort": 31000}, "MaxConnections": 0})", -1},
        {R"({"RTP": {"StartPort": 30000, "EndPort": 31000}})", -1},
        {R"({"RTP": {"StartPort": 30000, "EndPort": 31000}, "MaxConnections": 12})", 12},
        {R"({"RTP": {"StartPort": 30000, "EndPort": 31000}, "MaxConnections": -3})", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtsp);
        Memory::TSharedPtr<IConfigItems> rtsp = recordOf<CRtspConfig>(root, "RTSP", c.rtsp);
        // 20 differs from the default of 13, as the start port 30000 does from 20000, so a value
        // that was not applied would show.
        Memory::TSharedPtr<IConfigItems> ntp = recordOf<CNtpConfig>(root, "NTP", R"({"TimeZone": 20})");
        CEncodeConfig encode;
        encode.svc = true;
        CMulticastConfig multicast;
        // One UDP entry makes this record differ from an empty one, so the comparison at the end
        // shows that it was copied.
        multicast.m_udp_multicast.resize(1);
        RtspSvrSessionConfig config = loaded;
        config.applyConfigs(*dynamic_cast<const CRtspConfig*>(rtsp.get()),
                            *dynamic_cast<const CNtpConfig*>(ntp.get()), encode, multicast);
        EXPECT_EQ(30000, config.rtpStartPort);
        EXPECT_EQ(31000, config.rtpEndPort);
        EXPECT_EQ(c.maxConns, config.maxConns);
        EXPECT_EQ(20, config.timeZone);
        EXPECT_TRUE(config.svc);
        EXPECT_TRUE(config.multicast == multicast);
    }
}

TEST(ConfigRecordsTest, EncryptionRecordsCompareByteForByte)
{
    StreamEncryptConfig a;
    EXPECT_EQ(3, a.keyExchangeType);
    StreamEncryptConfig b = a;
    EXPECT_TRUE(a == b);
    // A single byte deep in the buffer has to count, so the comparison must not stop after a
    // leading part of the key.
    b.psk[1023] = 'x';
    EXPECT_TRUE(a != b);
    NWQEncryptConfig n;
    NWQEncryptConfig m;
    EXPECT_TRUE(n == m);
    m.settings.key[15] = 1;
    EXPECT_TRUE(n != m);
    // Pins the memory layout: key[15] is byte 31 of the object, so the key starts at byte 16.
    // Adding or moving a member ahead of it breaks this.
    EXPECT_EQ(1, reinterpret_cast<const uint8_t*>(&m)[31]);
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
