// The device search: the answer reader on datagrams of every kind, the
// library's counting and stopping on the scripted backend, and the
// WS-Discovery search in a network namespace of the test's own against
// python responders, tshark and Debian's wsdd.
#include "platform/vxnetsdk/VxNetSdk.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vxnetsdk/ProbeMatch.h"
#include "platform/vxnetsdk/ScriptedBackend.h"
#include "platform/vxnetsdk/tests/DiscoveryNetwork.h"

namespace {

using Orvik::Test::eventually;
using VxNetSdk::CScriptedBackend;

// Handed to the reader second in its list of ids, so an answer that relates to it is kept only if
// the reader looks past the first id.
const char* const kProbe = "urn:uuid:0f3c2f9e-8d4a-4c1b-9a57-1f2e3d4c5b6a";

// Builds one match from text pasted in unescaped, so a case can put an entity such as &#1; or a
// nested element straight into the address. An empty address or type still yields its element,
// only without content.
std::string match(const std::string& address, const std::string& types, const std::string& extra = "")
{
    return "<d:ProbeMatch><a:EndpointReference><a:Address>" + address
        + "</a:Address></a:EndpointReference><d:Types>" + types + "</d:Types>" + extra + "</d:ProbeMatch>";
}

// Wraps the matches as a complete SOAP answer. The id and the action are parameters so that a case
// can spoil one of them while the rest stays well formed.
std::string answer(const std::string& relatesTo, const std::string& matches,
    const std::string& action = "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches")
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
           " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header><a:Action>"
        + action + "</a:Action><a:RelatesTo>" + relatesTo + "</a:RelatesTo></s:Header><s:Body><d:ProbeMatches>"
        + matches + "</d:ProbeMatches></s:Body></s:Envelope>";
}

// One row of the reader's table: a datagram, what must be read from it and how much must be
// refused.
struct ReadCase {
    const char* label;
    std::string datagram;
    // Key/type/xaddrs/version of each record read.
    std::vector<std::string> records;
    // Number of reasons the reader must give. A datagram refused as a whole counts 1, and so does
    // a single bad match beside a good one.
    size_t dropped;
};

// Joins the five compared fields with bars, so that one string comparison covers them and a
// failure prints them. Empty fields stay visible: a device with a key and nothing else reads
// "urn:uuid:cam-2||||0".
std::string describe(const VXNET_DEVICE_INFO& device)
{
    return std::string(device.key) + "|" + device.type + "|" + device.types + "|" + device.xaddrs + "|"
        + std::to_string(device.metadataVersion);
}

// Runs each datagram through the reader and compares both what it kept and how many reasons it
// gave, so nothing can vanish without a reason.
TEST(ProbeMatchReader, KeepsWhatAnswersTheProbeAndFitsItsFields)
{
    // The service address is padded with spaces here but not in the expected record, so the reader
    // has to trim it. The short type is the first listed type without its prefix.
    const std::string good = match("urn:uuid:cam-1", "dn:NetworkVideoTransmitter tds:Device",
        "<d:XAddrs> http://10.66.0.2/onvif/device_service </d:XAddrs><d:MetadataVersion>7</d:MetadataVersion>");
    const std::string goodRecord
        = "urn:uuid:cam-1|NetworkVideoTransmitter|dn:NetworkVideoTransmitter tds:Device|"
          "http://10.66.0.2/onvif/device_service|7";
    // Kept by itself because the truncated case cuts this same valid answer in half.
    const std::string full = answer(kProbe, good);
    // The length cases sit on the edge of each field, where the closing zero needs a byte too: a
    // key of 47 bytes fills 48, one of 48 would need 49. The long type list is "a:T " with 4 bytes
    // plus 124, so 128. 4294967296 is 2 to the 32nd, one more than 32 bits hold. The oversized
    // comment alone has the greatest allowed size, so the envelope around it takes the datagram
    // past the limit although its match is good.
    const std::vector<ReadCase> cases = {
        { "one match", full, { goodRecord }, 0 },
        { "two matches, one without an address", answer(kProbe, good + match("", "x:Y")), { goodRecord }, 1 },
        { "no types", answer(kProbe, match("urn:uuid:cam-2", "")), { "urn:uuid:cam-2||||0" }, 0 },
        { "type without prefix", answer(kProbe, match("k", "Device")), { "k|Device|Device||0" }, 0 },
        { "another probe's answer", answer("urn:uuid:other", good), {}, 1 },
        { "no RelatesTo", answer("", good), {}, 1 },
        { "RelatesTo with a line break", answer("urn:uuid:x&#10;forged log line", good), {}, 1 },
        { "a Hello, not an answer",
            answer(kProbe, good, "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello"), {}, 1 },
        { "no XML", "this is <no xml", {}, 1 },
        { "truncated", full.substr(0, full.size() / 2), {}, 1 },
        { "empty", "", {}, 1 },
        { "not a SOAP envelope", "<html><body/></html>", {}, 1 },
        { "oversized", answer(kProbe, good + "<!--" + std::string(VxNetSdk::kMaxAnswerSize, 'x') + "-->"), {}, 1 },
        { "key of 47 bytes fits", answer(kProbe, match(std::string(47, 'k'), "a:T")),
            { std::string(47, 'k') + "|T|a:T||0" }, 0 },
        { "key of 48 bytes does not", answer(kProbe, match(std::string(48, 'k'), "a:T")), {}, 1 },
        { "type of 32 bytes does not", answer(kProbe, match("k", "a:" + std::string(32, 't'))), {}, 1 },
        { "types of 128 bytes do not", answer(kProbe, match("k", "a:T " + std::string(124, 't'))), {}, 1 },
        { "service addresses of 240 bytes do not",
            answer(kProbe, match("k", "a:T", "<d:XAddrs>" + std::string(240, 'x') + "</d:XAddrs>")), {}, 1 },
        { "control character in the key", answer(kProbe, match("k&#1;", "a:T")), {}, 1 },
        { "element inside the key", answer(kProbe, match("k<b>x</b>", "a:T")), {}, 1 },
        { "metadata version not a number",
            answer(kProbe, match("k", "a:T", "<d:MetadataVersion>-1</d:MetadataVersion>")), {}, 1 },
        { "metadata version past 32 bits",
            answer(kProbe, match("k", "a:T", "<d:MetadataVersion>4294967296</d:MetadataVersion>")), {}, 1 },
        { "escaped text", answer(kProbe, match("urn:a&amp;b", "a:T")), { "urn:a&b|T|a:T||0" }, 0 },
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> dropped;
        // The true id comes after a foreign one, as a search that sent several Probes accepts an
        // answer to any of them.
        const std::vector<VXNET_DEVICE_INFO> devices = VxNetSdk::ReadProbeMatches(
            c.datagram.data(), c.datagram.size(), { "urn:uuid:first", kProbe }, dropped);
        std::vector<std::string> records;
        for (const VXNET_DEVICE_INFO& device : devices) {
            records.push_back(describe(device));
        }
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(dropped.size(), c.dropped);
        // Each reason is one log line, whatever the answer held.
        for (const std::string& why : dropped) {
            // Bytes from 0x80 up are negative where char is signed, so the test for 0 or more lets
            // UTF-8 text through and catches only control characters, such as the line break that
            // one case puts in RelatesTo.
            EXPECT_TRUE(std::none_of(why.begin(), why.end(), [](char ch) { return ch >= 0 && ch < 0x20; })) << why;
        }
    }
}

// Checks the sending side: ids of the right form that differ from call to call, and a type filter
// that appears only when one is asked for.
TEST(ProbeMatchReader, ProbesCarryTheirIdAndTypes)
{
    const std::string id = VxNetSdk::NewMessageId();
    // 9 characters of "urn:uuid:" and 36 of the UUID with its hyphens.
    EXPECT_EQ(id.size(), 45u);
    EXPECT_NE(id, VxNetSdk::NewMessageId());
    const std::string all = VxNetSdk::ProbeMessage(id, "");
    EXPECT_NE(all.find("<wsa:MessageID>" + id + "</wsa:MessageID>"), std::string::npos);
    // With no type given the element must be missing altogether, not empty, so the search is for
    // the bare word.
    EXPECT_EQ(all.find("Types"), std::string::npos);
    EXPECT_NE(VxNetSdk::ProbeMessage(id, "wsdp:Device").find("<wsd:Types>wsdp:Device</wsd:Types>"), std::string::npos);
}

// What one search's callback saw; the callback may run on any thread.
struct Seen {
    // Guards devices only; the counters are atomic so that a test can poll them without holding up
    // the callback.
    std::mutex lock;
    std::vector<VXNET_DEVICE_INFO> devices;
    std::atomic<int> count { 0 };
    // Handle the callback is to stop from inside; 0 means none, which works because a successful
    // start never returns 0.
    std::atomic<int> stopHandle { 0 };
    std::atomic<bool> stoppedInside { false };

    // The search gets a bare pointer to this object, so a Seen must outlive its search: stop it or
    // release the library before the object goes out of scope.
    static void onDevice(VXNET_DEVICE_INFO* device, void* user)
    {
        Seen* seen = static_cast<Seen*>(user);
        {
            std::lock_guard<std::mutex> guard(seen->lock);
            seen->devices.push_back(*device);
        }
        // Raised after the record is stored, so whoever reads a count of n finds at least n
        // devices in the list.
        ++seen->count;
        if (seen->stopHandle != 0) {
            // Only marks: waiting for itself would never return.
            VXNET_StopSearchDevice(seen->stopHandle);
            // Set only once the stop has returned, so a test that waits for this flag also proves
            // that the stop did not block on its own callback.
            seen->stoppedInside = true;
        }
    }

    // Copies the keys under the lock, so it can be polled while the search runs. Repeated reports
    // of a device fall together into one key.
    std::set<std::string> keys()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::set<std::string> out;
        for (const VXNET_DEVICE_INFO& device : devices) {
            out.insert(device.key);
        }
        return out;
    }
};

// Fixture for tests that replace the network by a scripted backend. The test keeps a share of that
// backend, so its counters can still be read after the library has closed it.
class VxNetSdkLibrary : public ::testing::Test {
protected:
    // Takes the scripted backend out again so that it does not reach later tests, which search the
    // real network. By now the locals of the test body are gone, so each test has to end its
    // searches itself.
    void TearDown() override { VxNetSdk::SetSearchBackend(nullptr); }

    std::shared_ptr<CScriptedBackend> scripted()
    {
        auto backend = std::make_shared<CScriptedBackend>();
        VxNetSdk::SetSearchBackend(backend);
        return backend;
    }
};

// Goes through the refusals one at a time, then checks that the failed starts neither opened the
// backend again nor closed it early.
TEST_F(VxNetSdkLibrary, RefusesStartsItCannotServe)
{
    auto backend = scripted();
    Seen seen;
    EXPECT_EQ(VXNET_StartSearchDevice(Seen::onDevice, &seen, 0), 0) << "before initialisation";
    ASSERT_NE(VXNET_Init(nullptr, nullptr), 0);
    EXPECT_EQ(VXNET_StartSearchDevice(nullptr, &seen, 0), 0) << "no callback";
    EXPECT_EQ(VXNET_StartSearchDevice(Seen::onDevice, &seen, 1), 0) << "reserved not 0";
    // Set only now, so that the refusals above come from the arguments and not from the backend.
    backend->failStart = true;
    EXPECT_EQ(VXNET_StartSearchDevice(Seen::onDevice, &seen, 0), 0) << "backend refuses";
    // A handle that no start returned must be ignored.
    VXNET_StopSearchDevice(12345);
    VXNET_Release();
    // One successful initialisation makes one open, and the release that matches it one close.
    EXPECT_EQ(backend->opens, 1);
    EXPECT_EQ(backend->closes, 1);
    // One release too many is harmless.
    VXNET_Release();
    EXPECT_EQ(backend->closes, 1);

    backend->failOpen = true;
    // When the backend does not open, the initialisation itself fails, and the start after it must
    // be refused.
    EXPECT_EQ(VXNET_Init(nullptr, nullptr), 0);
    EXPECT_EQ(VXNET_StartSearchDevice(Seen::onDevice, &seen, 0), 0);
    EXPECT_EQ(seen.count, 0);
}

// Two users: the first one's release leaves the second one's search running.
TEST_F(VxNetSdkLibrary, CountedInitialisationKeepsOtherSearchesRunning)
{
    auto backend = scripted();
    // The single report is delivered over and over, so callbacks are under way whenever a stop or
    // release is called.
    backend->repeat = true;
    backend->reports = { VxNetSdk::MakeDeviceInfo("k", "T") };
    ASSERT_NE(VXNET_Init(nullptr, nullptr), 0);
    ASSERT_NE(VXNET_Init(nullptr, nullptr), 0);
    Seen first;
    Seen second;
    const int one = VXNET_StartSearchDevice(Seen::onDevice, &first, 0);
    const int two = VXNET_StartSearchDevice(Seen::onDevice, &second, 0);
    ASSERT_NE(one, 0);
    ASSERT_NE(two, 0);
    EXPECT_NE(one, two);
    EXPECT_NE(one, -1);
    VXNET_StopSearchDevice(one);
    // Read after the stop has returned, so one more callback for the first search would show as a
    // difference below.
    const int after = first.count;
    VXNET_Release();
    // The second search has to make over 100 further calls after the first release. That proves it
    // still runs and gives a stray call of the first search time to show up.
    const int running = second.count;
    EXPECT_TRUE(eventually([&] { return second.count > running + 100; }));
    EXPECT_EQ(first.count, after) << "a callback after its stop returned";
    // Two initialisations and one release leave one user, so the backend has to stay open.
    EXPECT_EQ(backend->closes, 0);
    VXNET_Release();
    const int ended = second.count;
    EXPECT_EQ(backend->closes, 1);
    // The last release ended the search: its thread is gone, so nothing can follow.
    EXPECT_EQ(backend->runs, 2);
    // The release has already ended this search; stopping its old handle must return and change
    // nothing.
    VXNET_StopSearchDevice(two);
    EXPECT_EQ(second.count, ended);
}

// A search that waited for its thread from within that thread would hang, so this stop may only
// mark the search and the release has to finish it.
TEST_F(VxNetSdkLibrary, StopFromInsideItsOwnCallbackOnlyMarks)
{
    auto backend = scripted();
    backend->repeat = true;
    backend->reports = { VxNetSdk::MakeDeviceInfo("k", "T") };
    ASSERT_NE(VXNET_Init(nullptr, nullptr), 0);
    Seen seen;
    const int handle = VXNET_StartSearchDevice(Seen::onDevice, &seen, 0);
    ASSERT_NE(handle, 0);
    // Known only after the start has returned; callbacks that ran before this line saw 0 and
    // stopped nothing.
    seen.stopHandle = handle;
    ASSERT_TRUE(eventually([&] { return seen.stoppedInside.load(); }));
    VXNET_Release();
    // At most the call that stopped it, and one that started before the mark.
    EXPECT_LE(seen.count - backend->reported, 1);
    // Final once the release has returned. A second session then delivers more than 10 reports to
    // another object, during which this number must not move.
    const int count = seen.count;
    Seen later;
    ASSERT_NE(VXNET_Init(nullptr, nullptr), 0);
    ASSERT_NE(VXNET_StartSearchDevice(Seen::onDevice, &later, 0), 0);
    EXPECT_TRUE(eventually([&] { return later.count > 10; }));
    VXNET_Release();
    EXPECT_EQ(seen.count, count);
}

// Fixture for searches over real sockets in the test's own network namespace, with the library
// initialised around each test.
class WsDiscoverySearch : public DiscoveryTest::DiscoveryNetwork {
protected:
    void SetUp() override
    {
        DiscoveryNetwork::SetUp();
        // A skip in the base class returns only from the base's SetUp, so it has to be asked for
        // here before the library is touched.
        if (!IsSkipped()) {
            ASSERT_NE(VXNET_Init(nullptr, nullptr), 0);
            initialised = true;
        }
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped or failed SetUp as well; the flag keeps each
        // release paired with an initialisation that succeeded.
        if (initialised) {
            VXNET_Release();
        }
    }
    bool initialised = false;
};

// The first responder mixes five unusable devices with one good one, which must still be found.
// The second answers for another device.
TEST_F(WsDiscoverySearch, FindsTheResponders)
{
    TunnelTest::CPeerProcess first;
    TunnelTest::CPeerProcess second;
    ASSERT_TRUE(DiscoveryTest::startResponder(first,
        { "urn:uuid:cam-bad1,dn:NetworkVideoTransmitter,malformed", "urn:uuid:cam-bad2,dn:X,truncated",
            "urn:uuid:cam-bad3,dn:X,foreign", "urn:uuid:cam-bad4,dn:X,oversized", "urn:uuid:cam-long,dn:X,longkey",
            "urn:uuid:cam-1,dn:NetworkVideoTransmitter tds:Device,good,3" }));
    ASSERT_TRUE(DiscoveryTest::startResponder(second, { "urn:uuid:cam-2,tds:Device,twice,1" }));
    Seen seen;
    const int handle = VXNET_StartSearchDevice(Seen::onDevice, &seen, 0);
    ASSERT_NE(handle, 0);
    // Keys are only ever added during a search, so a single key from the unusable devices would
    // keep the sets from ever being equal.
    const std::set<std::string> expected = { "urn:uuid:cam-1", "urn:uuid:cam-2" };
    EXPECT_TRUE(eventually([&] { return seen.keys() == expected; }, 60000));
    VXNET_StopSearchDevice(handle);
    // Compared once more after the stop, as an unwanted device could have arrived between the last
    // poll and the stop.
    EXPECT_EQ(seen.keys(), expected);
    std::lock_guard<std::mutex> guard(seen.lock);
    for (const VXNET_DEVICE_INFO& device : seen.devices) {
        SCOPED_TRACE(device.key);
        EXPECT_STREQ(device.address, DiscoveryTest::kDeviceAddress);
        EXPECT_EQ(device.port, 3702);
        // Both ends of the veth pair carry multicast and send Probes, so the answer may be
        // credited to either local address.
        EXPECT_TRUE(strcmp(device.interfaceAddress, DiscoveryTest::kSearchAddress) == 0
            || strcmp(device.interfaceAddress, DiscoveryTest::kDeviceAddress) == 0)
            << device.interfaceAddress;
        EXPECT_STREQ(device.xaddrs, "http://10.66.0.2/onvif/device_service");
        EXPECT_EQ(device.update, 0) << "the same metadata version replaces nothing";
        if (strcmp(device.key, "urn:uuid:cam-1") == 0) {
            EXPECT_STREQ(device.type, "NetworkVideoTransmitter");
            EXPECT_STREQ(device.types, "dn:NetworkVideoTransmitter tds:Device");
            EXPECT_EQ(device.metadataVersion, 3u);
        } else {
            EXPECT_STREQ(device.type, "Device");
        }
    }
}

// A higher metadata version than the search has seen sets the update flag.
// Two responders answer for one key with versions 1 and 2; a search where the
// older answer came first reports the newer one as an update.
TEST_F(WsDiscoverySearch, HigherMetadataVersionUpdates)
{
    TunnelTest::CPeerProcess older;
    TunnelTest::CPeerProcess newer;
    ASSERT_TRUE(DiscoveryTest::startResponder(older, { "urn:uuid:cam-v,dn:Old,good,1" }));
    ASSERT_TRUE(DiscoveryTest::startResponder(newer, { "urn:uuid:cam-v,dn:New,good,2" }));
    bool updated = false;
    // Which responder answers first is left to chance, so up to 20 searches are made until one of
    // them hears the older version first.
    for (int attempt = 0; attempt < 20 && !updated; ++attempt) {
        // Fresh for each attempt, because the update flag depends on what the same search has seen
        // before.
        Seen seen;
        const int handle = VXNET_StartSearchDevice(Seen::onDevice, &seen, 0);
        ASSERT_NE(handle, 0);
        // Every round of Probes brings both answers: six each at most.
        eventually([&] { return seen.count >= 12; }, 5000);
        VXNET_StopSearchDevice(handle);
        std::lock_guard<std::mutex> guard(seen.lock);
        bool newerSeen = false;
        for (const VXNET_DEVICE_INFO& device : seen.devices) {
            EXPECT_STREQ(device.type, device.metadataVersion == 2 ? "New" : "Old");
            // The flag belongs to the first report of version 2, and only if something came before
            // it. Versions 1, 2, 2 give flags 0, 1, 0, while 2, 1, 2 give none.
            EXPECT_EQ(device.update != 0, device.metadataVersion == 2 && !newerSeen && &device != &seen.devices[0]);
            // Changed after the check, so that the first newer report is not taken for a repeat of
            // itself.
            newerSeen = newerSeen || device.metadataVersion == 2;
            updated = updated || device.update != 0;
        }
    }
    EXPECT_TRUE(updated);
}

// Two searches share a flood of answers; one is stopped while the other shows that the flood goes
// on.
TEST_F(WsDiscoverySearch, NoCallbackAfterTheStopReturns)
{
    TunnelTest::CPeerProcess responder;
    ASSERT_TRUE(DiscoveryTest::startResponder(responder, { "urn:uuid:cam-f,dn:X,flood" }));
    Seen stopped;
    Seen running;
    const int first = VXNET_StartSearchDevice(Seen::onDevice, &stopped, 0);
    const int second = VXNET_StartSearchDevice(Seen::onDevice, &running, 0);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    // Makes sure the stop falls into a busy search and not into one that has yet to hear anything.
    ASSERT_TRUE(eventually([&] { return stopped.count > 20; }, 60000));
    VXNET_StopSearchDevice(first);
    const int count = stopped.count;
    const int now = running.count;
    // Over 100 more reports to the other search leave ample chance for a late callback to the
    // stopped one.
    ASSERT_TRUE(eventually([&] { return running.count > now + 100; }, 60000));
    VXNET_StopSearchDevice(second);
    EXPECT_EQ(stopped.count, count);
}

// tshark in the namespace reads the multicast Probe as XML with its action.
TEST_F(WsDiscoverySearch, TsharkReadsTheProbe)
{
    TunnelTest::CPeerProcess tshark;
    // The shell joins the error output to the normal one because tshark writes its "Capturing on"
    // notice there, and exec puts tshark in the shell's place. Option -l flushes each line at
    // once, and -c 1 ends the capture after one packet.
    ASSERT_TRUE(tshark.start({ "sh", "-c",
        "exec tshark -l -n -i vxd1 -f 'udp dst port 3702 and dst host 239.255.255.250' -c 1"
        " --enable-heuristic xml_udp -T fields -e ip.dst -e xml.cdata 2>&1" }));
    ASSERT_FALSE(tshark.waitFor("Capturing on").empty());
    Seen seen;
    std::string line;
    // The capture may start a moment after tshark says so: search again until it sees a Probe.
    for (int attempt = 0; attempt < 30 && line.empty(); ++attempt) {
        const int handle = VXNET_StartSearchDevice(Seen::onDevice, &seen, 0);
        ASSERT_NE(handle, 0);
        // Waits up to 2 seconds for the line; an empty result leads to another search, which sends
        // new Probes.
        line = tshark.waitFor("239.255.255.250", 2000);
        VXNET_StopSearchDevice(handle);
    }
    // The comma that tshark puts between values closes the action, so an action that merely starts
    // the same way, such as ProbeMatches, does not pass.
    EXPECT_NE(line.find("http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe,"), std::string::npos) << line;
    EXPECT_NE(line.find("urn:uuid:"), std::string::npos) << line;
}

// Debian's wsdd answers the devices-profile Probe.
TEST_F(WsDiscoverySearch, FindsWsdd)
{
    // A fixed id, so that the answer can be told from that of any other device; wsdd gets it
    // without the "urn:uuid:" prefix.
    const std::string key = "urn:uuid:6a0e5c3e-3d41-4c57-8f1a-0c2d9b7e4a11";
    TunnelTest::CPeerProcess wsdd;
    ASSERT_TRUE(wsdd.start({ "wsdd", "-4", "-t", "-i", DiscoveryTest::kDeviceInterface, "-U",
        key.substr(strlen("urn:uuid:")), "-n", "testhost" }));
    bool found = false;
    // wsdd listens a moment after it starts: search again until it answers.
    for (int attempt = 0; attempt < 30 && !found; ++attempt) {
        Seen seen;
        const int handle = VXNET_StartSearchDevice(Seen::onDevice, &seen, 0);
        ASSERT_NE(handle, 0);
        found = eventually([&] { return seen.keys().count(key) != 0; }, 2000);
        VXNET_StopSearchDevice(handle);
        if (found) {
            std::lock_guard<std::mutex> guard(seen.lock);
            // The short type is the first entry of the list without its prefix: "wsdp:Device
            // pub:Computer" gives "Device".
            EXPECT_STREQ(seen.devices.front().type, "Device");
            EXPECT_STREQ(seen.devices.front().types, "wsdp:Device pub:Computer");
        }
    }
    EXPECT_TRUE(found);
}

} // namespace
