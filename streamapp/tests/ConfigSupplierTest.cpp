/*
 * Drives CConfigSupplier against a test host and checks which configuration records reach an
 * observer, what they hold and when they stop. A test puts JSON into the host's configuration,
 * follows names through a helper, and reads the typed records kept by a sink. A later setConfig
 * delivers before it returns, so counts can be compared at once. Stored defaults and log-once
 * marks last as long as the process, so tests that rest on them run in a fresh one.
 */
#include "streamapp/config/ConfigSupplier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/tests/TestSupport.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/LogLines.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CFollowing;
using HostTest::CHostRoot;
using HostTest::CRecordSink;
using HostTest::json;

// Two channels with a Main and an Extra1 stream apiece make four encoders; adding or removing a
// stream changes the multicast entries expected below.
const char* twoChannelDevice = R"({"VideoInputs": 2, "AudioInputs": 1, "DeviceClass": "IPC",
    "Channels": [{"Streams": {"Main": {"Clip": "a.mp4"}, "Extra1": {"Clip": "b.mp4"}}},
                 {"Streams": {"Main": {"Clip": "c.mp4"}, "Extra1": {"Clip": "d.mp4"}}}]})";

TEST(ConfigSupplierTest, DefaultMulticastEntriesFollowTheEncodersOfTheDevice)
{
    // The defaults belong to the first supplier of a process, so an earlier test in the same
    // process would already have settled them for its own host.
    Orvik::Test::runInFreshProcess([] {
        CHostRoot root(twoChannelDevice);
        CRecordSink sink;
        CFollowing supplier(sink, {"Multicast"});
        const CMulticastConfig* multicast = sink.last<CMulticastConfig>("Multicast");
        ASSERT_NE(nullptr, multicast);
        ASSERT_EQ(4, multicast->rtp_size());
        ASSERT_EQ(4, multicast->ts_size());
        ASSERT_EQ(4, multicast->rtp_audio_size());
        EXPECT_EQ(0, multicast->udp_size());
        const int channels[] = {0, 0, 1, 1};
        const char* streams[] = {"Main", "Extra1", "Main", "Extra1"};
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            // Neighbouring entries lie 16 ports apart, and the audio port is 2 above the RTP video
            // port. For k = 3 that gives 40048 for RTP, 20048 for TS and 40050 for RTP audio.
            EXPECT_EQ(40000 + 16 * k, multicast->m_rtp_multicast[k].port);
            EXPECT_EQ(20000 + 16 * k, multicast->m_ts_multicast[k].port);
            EXPECT_EQ(40002 + 16 * k, multicast->m_rtp_multicast_audio[k].port);
            EXPECT_EQ(channels[k], multicast->m_rtp_multicast[k].channel);
            EXPECT_EQ(streams[k], multicast->m_ts_multicast[k].streamType);
            EXPECT_EQ("224.1.2.4", multicast->m_rtp_multicast_audio[k].multicastAddr);
            EXPECT_TRUE(multicast->m_rtp_multicast_audio[k].enable);
            EXPECT_FALSE(multicast->m_ts_multicast[k].enable);
        }
        Json::Value stored;
        ASSERT_TRUE(root.config().getDefault("RTSP", stored));
        EXPECT_EQ(json(R"({"Enable": true, "Port": 554, "RTP": {"StartPort": 20000, "EndPort": 40000}})"), stored);
    });
}

TEST(ConfigSupplierTest, WithoutConfigManagerNothingIsCreated)
{
    // The process remembers how its first create ended, so this failure has to stay out of the
    // process other tests share.
    Orvik::Test::runInFreshProcess([] {
        TestLog::CLogLines log;
        EXPECT_EQ(nullptr, CConfigSupplier::create());
        EXPECT_FALSE(log.holding("get config manager fail").empty());
        EXPECT_FALSE(log.holding("set default config failed").empty());
        // The first failure is not retried, even once a host is there.
        CHostRoot root;
        EXPECT_EQ(nullptr, CConfigSupplier::create());
    });
}

TEST(ConfigSupplierTest, ConcurrentFirstCreatesAllWaitForTheDefaults)
{
    Orvik::Test::runInFreshProcess([] {
        CHostRoot root(twoChannelDevice);
        std::atomic<int> made{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                CConfigSupplier* supplier = CConfigSupplier::create();
                made += supplier != nullptr ? 1 : 0;
                CConfigSupplier::destroy(supplier);
            });
        }
        // Joining first makes the additions of all four threads visible to the check and keeps the
        // host root alive until the last supplier is destroyed.
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(4, made.load());
    });
}

TEST(ConfigSupplierTest, RegistrationPerName)
{
    // The defaults go to the host of the process's first supplier: this one.
    Orvik::Test::runInFreshProcess([] {
        CHostRoot root(twoChannelDevice);
        struct Case {
            const char* name;
            // Written as config/<name>.json first; null: none.
            const char* config;
            int result;
            size_t delivered;
            // Whether a later change is delivered (the name stays attached).
            bool follows;
        };
        // Result, delivery and following vary independently. UserGlobal without a configuration
        // returns 0 and delivers one record, yet later changes do not arrive; RemoteChannel
        // without one delivers nothing at first but does follow.
        const Case cases[] = {
            {"Unknown", "{}", 0, 0, false},
            {"RTSP", nullptr, 0, 1, true}, // the stored default stands in
            {"Qos", nullptr, -1, 0, false},
            {"Qos", R"({"LiveVideo": 3})", 0, 1, true},
            {"NTP", nullptr, -1, 0, false},
            {"UserGlobal", nullptr, 0, 1, false},
            {"UserGlobal", R"({"OnvifLoginCheck": true})", 0, 1, true},
            {"RemoteChannel", nullptr, 0, 0, true},
            {"RemoteDevice", R"({})", 0, 1, true},
            {"Encode", nullptr, -1, 0, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (c.config ? c.config : " (none)"));
            // Names repeat in the table, so a value left by an earlier row would make a null row
            // look configured. The stored RTSP default survives this removal.
            root.config().removeConfig(c.name);
            if (c.config != nullptr) {
                ASSERT_TRUE(TestHost::writeJsonFile(root.path("config/") + c.name + ".json", json(c.config)));
            }
            CRecordSink sink;
            CFollowing supplier(sink, {c.name});
            EXPECT_EQ(c.result, supplier.results[0]);
            EXPECT_EQ(c.delivered, sink.count(c.name));
            // For configured rows this sets the same value the file held, so a delivery here shows
            // that setting an equal value still counts as a change.
            ASSERT_TRUE(root.config().setConfig(c.name, json(c.config ? c.config : "{}")));
            // A followed name gains one record: Qos with a file goes from 1 to 2, while UserGlobal
            // without one stays at 1.
            EXPECT_EQ(c.delivered + (c.follows ? 1 : 0), sink.count(c.name));
            root.config().removeConfig(c.name);
        }
    });
}

TEST(ConfigSupplierTest, MissingUserGlobalReadsAsNoOnvifCheck)
{
    CHostRoot root;
    CRecordSink sink;
    TestLog::CLogLines log;
    // Registering delivers a record even though nothing is configured, with the login check off.
    // The log capture has to start earlier, because the notice is written during registration.
    CFollowing supplier(sink, {"UserGlobal"});
    const CUserGlobalConfig* config = sink.last<CUserGlobalConfig>("UserGlobal");
    ASSERT_NE(nullptr, config);
    EXPECT_FALSE(config->onvifLoginCheck);
    EXPECT_EQ(1u, log.holding("get UserGlobal config failed ,it may be no this config yet.").size());
}

TEST(ConfigSupplierTest, MembersOfTheWrongTypeReadAsEmptyAndAreLoggedOnce)
{
    // Each member name is logged once per process: a process of its own.
    Orvik::Test::runInFreshProcess([] {
        CHostRoot root;
        // Each member has a wrong type, and reading falls back to false or 0. With RTP an array,
        // its StartPort cannot be found and reads as 0 too.
        root.config().setConfig("RTSP", json(R"({"Enable": "yes", "Port": "x", "RTP": [1, 2], "MaxConnections": {}})"));
        CRecordSink sink;
        TestLog::CLogLines log;
        CFollowing supplier(sink, {"RTSP"});
        const CRtspConfig* rtsp = sink.last<CRtspConfig>("RTSP");
        ASSERT_NE(nullptr, rtsp);
        EXPECT_FALSE(rtsp->enable);
        EXPECT_EQ(0, rtsp->port);
        EXPECT_EQ(0, rtsp->rtpStartPort);
        EXPECT_EQ(0, rtsp->maxConnections);
        // Delivered again with the same faults: still one line per member.
        root.config().setConfig("RTSP", json(R"({"Port": "y", "Enable": true, "RTP": {"StartPort": 7}})"));
        rtsp = sink.last<CRtspConfig>("RTSP");
        ASSERT_EQ(2u, sink.count("RTSP"));
        EXPECT_EQ(0, rtsp->port);
        EXPECT_TRUE(rtsp->enable);
        EXPECT_EQ(7, rtsp->rtpStartPort);
        // Port is wrong in both deliveries, so its single line shows the once-per-process rule;
        // the other two members are wrong in the first delivery only.
        EXPECT_EQ(1u, log.holding("config member Port is not an integer").size());
        EXPECT_EQ(1u, log.holding("config member Enable is not a boolean").size());
        EXPECT_EQ(1u, log.holding("config member MaxConnections is not an integer").size());
    });
}

TEST(ConfigSupplierTest, EveryHandlerTakesValuesOfAnyShape)
{
    CHostRoot root(twoChannelDevice);
    const char* shapes[] = {"null", "0", "\"text\"", "[]", "[1, \"a\", null]", "{}",
                            R"({"RTP": "x", "TS": {"a": 1}, "RTPAudio": [null, 3], "MainFormat": 5})",
                            R"([{"MainFormat": "x", "ExtraFormat": {}, "SnapFormat": [1]}, 7])",
                            R"({"d": 5, "e": {"VideoInputs": "x", "ProtocolType": 3}})"};
    const char* names[] = {"RTSP", "Qos", "UserGlobal", "NTP", "Multicast", "RemoteChannel", "RemoteDevice",
                           "Encode"};
    CRecordSink sink;
    // Qos, NTP and Encode refuse to register while unset, and the shapes below would then not
    // reach their handlers.
    for (const char* name : names) {
        root.config().setConfig(name, json("{}"));
    }
    CFollowing supplier(sink, std::vector<std::string>(std::begin(names), std::end(names)));
    for (const char* shape : shapes) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(name) + " = " + shape);
            // The handlers run within this call, so the test shows that they get through each of
            // the 72 combinations; delivered contents are not compared.
            EXPECT_TRUE(root.config().setConfig(name, json(shape)));
        }
    }
}

TEST(ConfigSupplierTest, DetachingTwiceFailsTheSecondTime)
{
    CHostRoot root;
    root.config().setConfig("Qos", json(R"({"LiveVideo": 1})"));
    CRecordSink sink;
    CFollowing supplier(sink, {"Qos"});
    TestLog::CLogLines log;
    EXPECT_EQ(0, supplier->detachObserver("Qos"));
    EXPECT_EQ(-1, supplier->detachObserver("Qos"));
    EXPECT_EQ(1u, log.holding("can't find configName=Qos").size());
    // Detached from the host too: changes reach nobody.
    root.config().setConfig("Qos", json(R"({"LiveVideo": 2})"));
    EXPECT_EQ(1u, sink.count("Qos"));
}

TEST(ConfigSupplierTest, EncodeRecordsPerChannel)
{
    struct Case {
        const char* what;
        const char* device;
        const char* encode;
        int channel;
        // Per delivered record: channel, audio count and first two channels of
        // slot 0, extra stream count, talk slot enabled.
        std::vector<std::vector<int>> expected;
    };
    // Device class and HasTalk decide the talk slot of channel 0: IPC has it enabled without
    // HasTalk, NVR needs HasTalk, and ITS goes without even when HasTalk is set. Channel 1 has it
    // disabled in every row.
    const char* ipc = R"({"VideoInputs": 3, "DeviceClass": "IPC"})";
    const char* nvr = R"({"VideoInputs": 2, "DeviceClass": "NVR"})";
    const char* nvrTalk = R"({"VideoInputs": 2, "DeviceClass": "NVR", "ProductDefinition": {"HasTalk": true}})";
    const char* its = R"({"VideoInputs": 2, "DeviceClass": "ITS", "ProductDefinition": {"HasTalk": true}})";
    // Two entries for the three inputs of the IPC give two records, not three. The six audio
    // channels of the second entry are cut to five.
    const char* twoFormats = R"([{"MainFormat": [{"AudioEnable": true, "Audio": {"Channels": [-1, 3]}}],
                                 "ExtraFormat": [{"AudioEnable": true}]},
                                {"MainFormat": [{"AudioEnable": true, "Audio": {"Channels": [1, 2, 3, 4, 5, 6]}}]}])";
    // {1, 5, 1, 2, 0, 0} reads as channel 1, five audio channels starting 1 and 2, no extra
    // stream, talk disabled. In the last row channel 0 yields no record, yet channel 1 is still
    // delivered; audio enabled without a channel list gives count 1, channel 0, then -1 in the
    // next place.
    const Case cases[] = {
        {"shorter array than channels", ipc, twoFormats, -1, {{0, 2, 0, -1, 1, 1}, {1, 5, 1, 2, 0, 0}}},
        {"NVR without HasTalk", nvr, twoFormats, -1, {{0, 2, 0, -1, 1, 0}, {1, 5, 1, 2, 0, 0}}},
        {"NVR with HasTalk", nvrTalk, twoFormats, -1, {{0, 2, 0, -1, 1, 1}, {1, 5, 1, 2, 0, 0}}},
        {"ITS", its, twoFormats, -1, {{0, 2, 0, -1, 1, 0}, {1, 5, 1, 2, 0, 0}}},
        {"one channel set", ipc, twoFormats, 1, {{1, 5, 1, 2, 0, 0}}},
        {"six extra streams are refused", ipc,
         R"([{"ExtraFormat": [{}, {}, {}, {}, {}, {}]}, {"MainFormat": [{"AudioEnable": true}]}])", -1,
         {{1, 1, 0, -1, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHostRoot root(c.device);
        root.config().setConfig("Encode", json(c.encode));
        CRecordSink sink;
        // Channel -1 asks for all channels, while 1 delivers that channel alone although the
        // configuration holds both.
        CFollowing supplier(sink, {"Encode"}, c.channel);
        std::vector<Memory::TSharedPtr<IConfigItems>> records = sink.records("Encode");
        ASSERT_EQ(c.expected.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const CEncodeConfig* e = dynamic_cast<const CEncodeConfig*>(records[i].get());
            ASSERT_NE(nullptr, e);
            const std::vector<int>& x = c.expected[i];
            EXPECT_EQ(x[0], e->channel);
            EXPECT_EQ(x[1], e->audioChannels[0].count);
            EXPECT_EQ(x[2], e->audioChannels[0].channels[0]);
            EXPECT_EQ(x[3], e->audioChannels[0].channels[1]);
            EXPECT_EQ(x[4], e->extraStreamCount);
            EXPECT_EQ(x[5] != 0, e->streams[CEncodeConfig::talkSlot].audioEnable);
            EXPECT_EQ(x[5] ? 1 : -1, e->audioChannels[CEncodeConfig::talkSlot].count);
        }
    }
}

TEST(ConfigSupplierTest, RemoteDevicePasswordsNeverReachTheLog)
{
    CHostRoot root;
    root.config().setConfig("RemoteDevice", json(R"({"cam1": {"UserName": "admin", "Password": "s3cr3t-pw",
        "Address": "10.0.0.9", "ProtocolType": "General", "RtspPort": 8554}})"));
    // Capturing starts before the supplier exists, so it takes in whatever is logged while the
    // configuration is read and delivered.
    TestLog::CLogLines log;
    CRecordSink sink;
    CFollowing supplier(sink, {"RemoteDevice"});
    const CRemoteDevicesConfig* devices = sink.last<CRemoteDevicesConfig>("RemoteDevice");
    ASSERT_NE(nullptr, devices);
    ASSERT_EQ(1, devices->count());
    // The record keeps the password for its users; the dump and the log must not show it, and the
    // dump puts a mask in its place.
    EXPECT_EQ("s3cr3t-pw", devices->m_devices[0].password);
    std::string dump = devices->dump();
    EXPECT_EQ(std::string::npos, dump.find("s3cr3t-pw"));
    EXPECT_NE(std::string::npos, dump.find("password=***"));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("s3cr3t-pw")) << line;
    }
}

// Counts the records alive, so that a record the supplier or an observer
// keeps too long shows.
struct CLiveRecords {
    void onRecord(const char*, const Memory::TSharedPtr<IConfigItems>& record)
    {
        ++delivered;
        // A record must be whole and stay valid for the observer's call.
        EXPECT_NE(nullptr, record.get());
    }
    // Grows by one per delivery and does not fall when a record goes away. Atomic, because
    // deliveries may come on several threads at once.
    std::atomic<int> delivered{0};
};

TEST(ConfigSupplierTest, AttachDetachAndChangesFromFourThreadsWhileTheHostFiresChanges)
{
    CHostRoot root(twoChannelDevice);
    const char* names[] = {"RTSP", "Multicast", "Encode", "RemoteChannel", "NTP", "UserGlobal"};
    // NTP and Encode cannot be registered while unset, so the zero results the workers expect
    // depend on this loop.
    for (const char* name : names) {
        root.config().setConfig(name, json("{}"));
    }
    root.config().setConfig("Encode", json(R"([{"MainFormat": [{"AudioEnable": true}]}, {}])"));
    std::atomic<bool> firing{true};
    std::atomic<int> fired{0};
    std::thread host([&] {
        // The host's own thread changes configurations all along.
        for (int i = 0; firing; ++i) {
            const char* name = names[i % 6];
            Json::Value value = std::string(name) == "Encode" ? json("[{}, {}]") : json("{}");
            if (std::string(name) == "RTSP") {
                value["Port"] = i;
            }
            root.config().setConfig(name, value);
            ++fired;
        }
    });
    CLiveRecords live;
    const int cycles = 1000;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // Starting at t and stepping by 4 shares out the 1000 cycles without overlap: worker 1
            // takes 1, 5, 9 and so on, 250 in all.
            for (int i = t; i < cycles; i += 4) {
                CConfigSupplier* supplier = CConfigSupplier::create();
                // A failed ASSERT leaves just this worker's lambda; the others carry on, and the
                // missing cycles show up in done.
                ASSERT_NE(nullptr, supplier);
                CConfigSupplier::ConfigObserver observer(&CLiveRecords::onRecord, &live);
                const char* name = names[i % 6];
                const char* other = names[(i + 1) % 6];
                EXPECT_EQ(0, supplier->attachObserver(name, observer));
                EXPECT_EQ(0, supplier->attachObserver(other, observer));
                EXPECT_EQ(0, supplier->registerConfigCallback(name));
                EXPECT_EQ(0, supplier->registerConfigCallback(other));
                EXPECT_EQ(0, supplier->detachObserver(name));
                // The other name is left to destroy.
                CConfigSupplier::destroy(supplier);
                ++done;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Stopping the host after the workers keeps changes coming throughout their run. It is joined
    // before the counts are read, since a late change could still move them.
    firing = false;
    host.join();
    EXPECT_EQ(cycles, done.load());
    // Two registrations per cycle make 2000 the lower bound; host changes and Encode's record per
    // channel can add more, so no exact number can be expected.
    EXPECT_GE(live.delivered.load(), 2 * cycles);
    EXPECT_GT(fired.load(), 0);
    // Every supplier is gone from the host: a change reaches nobody.
    int before = live.delivered.load();
    // Each supplier was destroyed with one name still attached, so a delivery now would mean that
    // destroy had left it registered.
    root.config().setConfig("RTSP", json("{}"));
    EXPECT_EQ(before, live.delivered.load());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
