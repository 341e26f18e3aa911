/*
 * Drives the reporter against a local https server and compares both sides: what each call returns
 * for a given answer, and what the server recorded of the request. Logger, certificates and server
 * are set up once for the suite, while each test gets its own settings folder and a new reporter.
 * The settings are read when a reporter is constructed, so a test that writes a settings file has
 * to do so before it calls makeReporter(). The process-wide reporter is tested in a separate
 * process, since its first initialisation cannot be undone.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "base/Mobile/LogManager.h"
#include "window/reporter/manager/ReporterManager.h"
#include "window/reporter/reporter/P2pInfoReporter.h"
#include "window/reporter/tests/ServiceServer.h"

using namespace Orvik::TVCommon;
using Orvik::Test::CTempDir;
using Orvik::Test::eventually;
using Orvik::Test::readFile;
using Orvik::Test::writeFile;
using Orvik::TVCommon::Test::CCertificates;
using Orvik::TVCommon::Test::CServiceServer;
using Orvik::TVCommon::Test::Request;

namespace {

// Has the form the settings reader accepts, 32 lower-case hex digits, and differs from the
// default, so the server can tell which of the two signed a request.
const char settingSecret[] = "00112233445566778899aabbccddeeff";

// Builds JSON inside JSON: the inner object is the service's body, written to text and stored as
// "body" in the instruction for the test server. The data is parsed first so that it goes in as an
// object and not as a quoted text; data that does not parse leaves the member out.
std::string success(const std::string& data)
{
    Json::Value body;
    body["id"] = 1;
    body["code"] = 0;
    body["msg"] = "success";
    Json::Value parsed;
    if (Json::Reader().parse(data, parsed)) {
        body["data"] = parsed;
    }
    Json::Value answer;
    answer["status"] = 200;
    answer["body"] = Json::FastWriter().write(body);
    return Json::FastWriter().write(answer);
}

// Takes the body as raw text, unlike success(), so that a test can also send bodies that are no
// object or no JSON at all, such as "<html>".
std::string answerWithBody(const std::string& body, int status = 200)
{
    Json::Value answer;
    answer["status"] = status;
    answer["body"] = body;
    return Json::FastWriter().write(answer);
}

// Everything the component logger wrote into the folder.
std::string logText(const std::string& folder)
{
    // Stays empty when the folder cannot be opened. The files are joined in the order readdir
    // gives them, which is enough for searching but says nothing about time.
    std::string text;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The size is tested first, since size() - 4 is unsigned and would wrap around for a
            // shorter name.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
                text += readFile(folder + "/" + name);
            }
        }
        closedir(dir);
    }
    return text;
}

class ReporterTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_logs = new CTempDir("reporterlog");
        Orvik::Mobile::setLogFile((s_logs->root() + "/rep").c_str(), 64u << 20, 1);
        Orvik::Mobile::setLogLevel(4, "");
        s_certs = new CCertificates;
        ASSERT_TRUE(s_certs->ok());
        // The server gets both secrets; the tests read back from signedWith which one matched a
        // request's signature.
        s_server = new CServiceServer({CReporter::defaultAppSecret, settingSecret}, s_certs);
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_certs;
    }
    void SetUp() override
    {
        ASSERT_GT(s_server->port(), 0);
        s_server->reset();
        // No user settings unless a test writes them.
        setenv("XDG_CONFIG_HOME", m_config.root().c_str(), 1);
        // Has to follow the setenv, because the constructor finds the user's settings file through
        // that variable.
        m_reporter = makeReporter();
    }
    // Each call reads the settings as they are at that moment, so one test can hold reporters with
    // different secrets. The timeout of 60000 ms keeps a slow machine from turning a good answer
    // into a failure.
    std::unique_ptr<CP2pInfoReporter> makeReporter()
    {
        std::unique_ptr<CP2pInfoReporter> reporter(new CP2pInfoReporter);
        reporter->setBaseUrl(s_server->base());
        reporter->setRequestTimeout(60000);
        reporter->transport().setCaFile(s_certs->ca());
        return reporter;
    }
    // The request's body, read back.
    static Json::Value bodyOf(const Request& request)
    {
        Json::Value body;
        EXPECT_TRUE(Json::Reader().parse(request.body, body)) << request.body;
        return body;
    }

    static CTempDir* s_logs;
    static CCertificates* s_certs;
    static CServiceServer* s_server;
    // A new folder for each test, so settings written by one are not seen by the next. It is
    // declared before the reporter and therefore destroyed after it.
    CTempDir m_config{"reporterconfig"};
    std::unique_ptr<CP2pInfoReporter> m_reporter;
};

CTempDir* ReporterTest::s_logs = nullptr;
CCertificates* ReporterTest::s_certs = nullptr;
CServiceServer* ReporterTest::s_server = nullptr;

TEST_F(ReporterTest, FiveRequestsCarrySignedBodies)
{
    // Only the two queries need answers with data of their own; the three reports are content with
    // the server's default answer. The order of the five calls is that of the table below, which
    // is compared by index.
    s_server->answer(CP2pInfoReporter::clientLimitPath, success(R"({"d1": 2})"));
    s_server->answer(CP2pInfoReporter::clientCountPath, success(R"({"online": 1})"));
    EXPECT_EQ(m_reporter->getP2PClientLimit("d1,d2"), (std::map<std::string, int>{{"d1", 2}}));
    EXPECT_EQ(m_reporter->getP2PClientCount("d1", 3, 2), 1);
    EXPECT_EQ(m_reporter->reportPullStream("client-9", "d1", 3, 2, 1), 0);
    EXPECT_EQ(m_reporter->reportStopPullStream("client-9", "d1", 3, 2), 0);
    EXPECT_EQ(m_reporter->reportP2PTraversalInfo("d1", "10.1.2.3", 5000, "192.168.0.7", 6000, 1), 0);

    struct Expected {
        const char* path;
        std::map<std::string, std::string> params;
    };
    const Expected expected[] = {
        {"/openapi/p2p.real.limit", {{"dids", "d1,d2"}}},
        {"/openapi/get.real.clients", {{"did", "d1"}, {"cid", "3"}, {"sid", "2"}}},
        {"/openapi/report.real.watching",
         {{"did", "d1"}, {"cid", "3"}, {"sid", "2"}, {"client", "client-9"}, {"state", "1"}}},
        {"/openapi/report.real.close", {{"did", "d1"}, {"cid", "3"}, {"sid", "2"}, {"client", "client-9"}}},
        {"/openapi/report.p2p.tunnel",
         {{"did", "d1"},
          {"dip", std::to_string(0x0a010203)},
          {"dport", "5000"},
          {"cip", std::to_string(static_cast<int32_t>(0xc0a80007u))},
          {"cport", "6000"},
          {"result", "1"}}},
    };
    auto requests = s_server->requests();
    ASSERT_EQ(requests.size(), 5u);
    std::set<std::string> nonces;
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request& r = requests[i];
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.path, expected[i].path);
        EXPECT_EQ(r.userAgent, "Tarvelle-Client");
        EXPECT_EQ(r.signedWith, CReporter::defaultAppSecret);
        // Members in byte order of their keys, as written.
        EXPECT_LT(r.body.find("\"id\""), r.body.find("\"params\""));
        EXPECT_LT(r.body.find("\"params\""), r.body.find("\"system\""));
        // find() gives npos, the largest value, for a missing member, which breaks the chain for
        // all but the last one; "ver" is compared by value further down.
        size_t appId = r.body.find("\"appId\""), nonce = r.body.find("\"nonce\""), sign = r.body.find("\"sign\""),
               time = r.body.find("\"time\""), ver = r.body.find("\"ver\"");
        EXPECT_TRUE(appId < nonce && nonce < sign && sign < time && time < ver) << r.body;
        Json::Value body = bodyOf(r);
        EXPECT_TRUE(body["id"].isInt());
        EXPECT_GE(body["id"].asInt(), 0);
        EXPECT_LE(body["id"].asInt(), 999);
        // Collected into a map so that the comparison fails on a surplus parameter as well as on a
        // missing or different one.
        std::map<std::string, std::string> params;
        for (const std::string& name : body["params"].getMemberNames()) {
            EXPECT_TRUE(body["params"][name].isString()) << name;
            params[name] = body["params"][name].asString();
        }
        EXPECT_EQ(params, expected[i].params);
        const Json::Value& system = body["system"];
        EXPECT_EQ(system["appId"].asString(), "tv_reserved");
        EXPECT_EQ(system["ver"].asString(), "1.0");
        EXPECT_TRUE(system["time"].isIntegral());
        // The time is in seconds: a value in milliseconds would be about a thousand times larger
        // and far outside the 600 allowed here.
        EXPECT_NEAR(static_cast<double>(system["time"].asInt64()), static_cast<double>(::time(nullptr)), 600);
        const std::string n = system["nonce"].asString();
        EXPECT_EQ(n.size(), 32u);
        EXPECT_EQ(n.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                  std::string::npos);
        nonces.insert(n);
    }
    // The set drops duplicates, so five entries mean that no two requests shared a nonce.
    EXPECT_EQ(nonces.size(), 5u);
}

// The secret and the address mask come from the user's settings.
TEST_F(ReporterTest, SecretAndMaskFromSettings)
{
    // The settings reader appends "tarvelle" to XDG_CONFIG_HOME, and that folder does not exist
    // yet in the new temporary one.
    ASSERT_EQ(system(("mkdir -p '" + m_config.path("tarvelle") + "'").c_str()), 0);
    writeFile(m_config.path("tarvelle/LocalSetting.json"),
              std::string(R"({"config": {"reporterAppSecret": ")") + settingSecret +
                  R"(", "reporterAddressMask": 305419896}})");
    // The fixture's own reporter was made before the file existed and still has the defaults, so a
    // second one is needed.
    std::unique_ptr<CP2pInfoReporter> reporter = makeReporter();
    EXPECT_EQ(reporter->reportP2PTraversalInfo("d1", "10.1.2.3", 5000, "192.168.0.7", 6000, 0), 0);
    // A malformed secret keeps the default; a mask of another type keeps 0.
    writeFile(m_config.path("tarvelle/LocalSetting.json"),
              R"({"config": {"reporterAppSecret": "ABCDEF", "reporterAddressMask": "7"}})");
    // Reads the overwritten file. "ABCDEF" fails for its length alone, and the mask is a text
    // where a number is required.
    std::unique_ptr<CP2pInfoReporter> fallback = makeReporter();
    EXPECT_EQ(fallback->reportP2PTraversalInfo("d1", "10.1.2.3", 5000, "192.168.0.7", 6000, 0), 0);

    auto requests = s_server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].signedWith, settingSecret);
    // 305419896 is 0x12345678, so 0x0a010203 becomes 0x1835547b and is sent as 406148219.
    EXPECT_EQ(bodyOf(requests[0])["params"]["dip"].asString(), std::to_string(0x0a010203 ^ 305419896));
    EXPECT_EQ(requests[1].signedWith, CReporter::defaultAppSecret);
    EXPECT_EQ(bodyOf(requests[1])["params"]["dip"].asString(), std::to_string(0x0a010203));
}

// Guards against repeated nonces: two bodies in one millisecond have their
// own, and the process's rand sequence is left alone.
TEST_F(ReporterTest, NoncesAreFreshAndRandUntouched)
{
    // Notes the first value after seed 7 and then seeds again, so the sequence stands at its
    // start. Any call of rand or srand while the bodies are made would shift it, and the
    // comparison after the loop would fail.
    srand(7);
    const int first = rand();
    srand(7);
    std::set<std::string> nonces;
    const ParamMap params{{"did", "d"}};
    for (int i = 0; i < 64; ++i) {
        Json::Value body;
        ASSERT_TRUE(Json::Reader().parse(m_reporter->createPostBody(&params), body));
        nonces.insert(body["system"]["nonce"].asString());
    }
    EXPECT_EQ(nonces.size(), 64u);
    EXPECT_EQ(rand(), first);
    EXPECT_EQ(m_reporter->createPostBody(nullptr), "");
}

// What the service answers decides the outcome; answers of unexpected
// shapes fail the request instead of throwing.
TEST_F(ReporterTest, JudgesAnswers)
{
    // Each answer is judged by two calls. A report needs only an accepted answer, whereas the
    // count also needs a readable "online" in its data, so the two results can differ.
    struct Case {
        const char* name;
        std::string answer;
        int pullResult;
        int count;
    };
    // Plain text as data shows the difference: "done" is an accepted answer, so the report gives
    // 0, but it holds no "online" and the count gives -1. An array as data already fails the
    // answer itself, and both give -1. 4294967296 is 2 to the power 32; cut down to 32 bits it
    // would read as 0 viewers, so it has to give -1 instead. With status 500 even a well-formed
    // body does not count.
    const Case cases[] = {
        {"success", success(R"({"online": 4})"), 0, 4},
        {"online as text", success(R"({"online": "5"})"), 0, 5},
        {"code ignored", answerWithBody(R"({"id": 1, "code": 9, "msg": "success", "data": {"online": 1}})"), 0, 1},
        {"msg not success", answerWithBody(R"({"id": 1, "code": 0, "msg": "fail", "data": {"online": 1}})"), -1, -1},
        {"msg missing", answerWithBody(R"({"id": 1, "code": 0, "data": {"online": 1}})"), -1, -1},
        {"msg a number", answerWithBody(R"({"msg": 1, "data": {"online": 1}})"), -1, -1},
        {"data as text", answerWithBody(R"({"msg": "success", "data": "{\"online\": 2}"})"), 0, 2},
        {"data plain text", answerWithBody(R"({"msg": "success", "data": "done"})"), 0, -1},
        {"data an array", answerWithBody(R"({"msg": "success", "data": [1, 2]})"), -1, -1},
        {"body an array", answerWithBody(R"([{"msg": "success"}])"), -1, -1},
        {"body a number", answerWithBody("17"), -1, -1},
        {"body a text", answerWithBody(R"("success")"), -1, -1},
        {"body not json", answerWithBody("<html>"), -1, -1},
        {"online beyond int", success(R"({"online": 4294967296})"), 0, -1},
        {"online text beyond int", success(R"({"online": "99999999999"})"), 0, -1},
        {"online an object", success(R"({"online": {"n": 1}})"), 0, -1},
        {"status 500", answerWithBody(R"({"msg": "success", "data": {"online": 1}})", 500), -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No path has an answer of its own in this test, so the default one serves both requests,
        // and each case replaces that of the case before.
        s_server->answer("default", c.answer);
        EXPECT_EQ(m_reporter->reportPullStream("c", "d1", 1, 2, 0), c.pullResult);
        EXPECT_EQ(m_reporter->getP2PClientCount("d1", 1, 2), c.count);
    }
}

TEST_F(ReporterTest, RefusesWithoutSendingWhenArgumentsAreMissing)
{
    EXPECT_EQ(m_reporter->reportPullStream("", "d1", 1, 1, 0), -1);
    EXPECT_EQ(m_reporter->reportPullStream("c", "", 1, 1, 0), -1);
    EXPECT_EQ(m_reporter->reportStopPullStream("", "d1", 1, 1), -1);
    EXPECT_EQ(m_reporter->getP2PClientCount("", 1, 1), -1);
    EXPECT_TRUE(m_reporter->getP2PClientLimit("").empty());
    // IPv6 is answered as done; addresses that do not read fail.
    EXPECT_EQ(m_reporter->reportP2PTraversalInfo("d1", "fe80::1", 1, "10.0.0.1", 2, 0), 0);
    EXPECT_EQ(m_reporter->reportP2PTraversalInfo("d1", "10.0.0.1", 1, "::1", 2, 0), 0);
    EXPECT_EQ(m_reporter->reportP2PTraversalInfo("d1", "0.0.0.0", 1, "10.0.0.1", 2, 0), -1);
    EXPECT_EQ(m_reporter->reportP2PTraversalInfo("d1", "10.0.0.1", 1, "10.0.0.256", 2, 0), -1);
    EXPECT_EQ(m_reporter->reportP2PTraversalInfo("d1", "10.0.0.1", 1, "host", 2, 0), -1);
    // Covers all the calls above, so the two that returned 0 for IPv6 did not send anything
    // either.
    EXPECT_TRUE(s_server->requests().empty());
}

TEST_F(ReporterTest, EncodesAddresses)
{
    struct Case {
        const char* address;
        uint32_t mask;
        const char* text;
    };
    const Case cases[] = {
        {"10.1.2.3", 0, "167838211"},
        // An address that xors to 0 is still a valid address.
        {"10.1.2.3", 167838211u, "0"},
        // inet_addr cannot tell it from a text it cannot read.
        {"255.255.255.255", 0, ""},
        {"192.168.0.7", 0x12345678u, "-761506177"},
        // The short form inet_addr reads as 1.2.0.3.
        {"1.2.3", 0, "16908291"},
        {" 1.2.3.4", 0, ""},
        {"10.0.0.256", 0, ""},
        {"0.0.0.0", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CReporter::encodeIp(c.address, c.mask), c.text) << c.address;
    }
}

TEST_F(ReporterTest, ChoosesStreamMode)
{
    // A storedLimit of -100 stands for no entry in the limits; -1 would not do, since it is the
    // value of an entry whose limit has not been fetched.
    struct Case {
        const char* name;
        std::string limit;
        std::string count;
        int mode;
        int storedLimit;
    };
    // The mode is 1 once the viewers reach the limit, 0 below it and -1 when either number is
    // unknown. With a limit of 2, counts of 2 and 3 give 1 and a count of 1 gives 0. When only the
    // count fails, the limit fetched before it stays stored.
    const Case cases[] = {
        {"full", success(R"({"dev": 2})"), success(R"({"online": 2})"), 1, 2},
        {"room left", success(R"({"dev": "2"})"), success(R"({"online": 1})"), 0, 2},
        {"over", success(R"({"dev": 2})"), success(R"({"online": 3})"), 1, 2},
        {"limit missing", success(R"({"other": 2})"), success(R"({"online": 0})"), -1, -100},
        {"limit refused", answerWithBody(R"({"msg": "no"})"), success(R"({"online": 0})"), -1, -100},
        {"count missing", success(R"({"dev": 2})"), success(R"({"x": 1})"), -1, 2},
        {"limit beyond int", success(R"({"dev": 4294967296})"), success(R"({"online": 0})"), -1, -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit stored in one case would spare the next one its fetch, so each case starts with
        // a reporter that knows no device.
        std::unique_ptr<CP2pInfoReporter> reporter = makeReporter();
        s_server->reset();
        s_server->answer(CP2pInfoReporter::clientLimitPath, c.limit);
        s_server->answer(CP2pInfoReporter::clientCountPath, c.count);
        // Never added: the limit is fetched first and stored.
        EXPECT_EQ(reporter->getStreamMode("dev", 1, 2), c.mode);
        auto limits = reporter->limits();
        // count() is asked first because operator[] would add a missing device with 0, which would
        // look like a real limit.
        EXPECT_EQ(limits.count("dev") ? limits["dev"] : -100, c.storedLimit);
        auto requests = s_server->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].path, CP2pInfoReporter::clientLimitPath);
        if (c.storedLimit != -100) {
            // A known limit is not fetched again.
            s_server->reset();
            s_server->answer(CP2pInfoReporter::clientCountPath, c.count);
            EXPECT_EQ(reporter->getStreamMode("dev", 1, 2), c.mode);
            requests = s_server->requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].path, CP2pInfoReporter::clientCountPath);
        }
    }
}

TEST_F(ReporterTest, KeepsDeviceListAndFetchesNewLimits)
{
    s_server->answer(CP2pInfoReporter::clientLimitPath, success(R"({"a": 3, "7": "4", "9": 99999999999})"));
    // Only "a", 7 and 9 count as ids, the numbers as decimal text; 1.5, null, the object and the
    // number beyond int are skipped. One usable element is enough for true.
    EXPECT_TRUE(m_reporter->addDeviceInfo(R"(["a", 7, 9, 1.5, null, {"x": 1}, 99999999999])"));
    // The limits arrive from the limit thread, and until then a new device stands at -1, so the
    // test has to wait for the value and not just for the entry.
    ASSERT_TRUE(eventually([&] { return m_reporter->limits().count("a") && m_reporter->limits()["a"] != -1; }, 60000));
    // Only after the thread has ended are the limits and the number of requests final.
    ASSERT_TRUE(eventually([&] { return m_reporter->isThreadOver(); }, 60000));
    auto limits = m_reporter->limits();
    // "4" is read from its text, while 99999999999 does not fit an int and leaves device 9 at -1.
    EXPECT_EQ(limits, (std::map<std::string, int>{{"a", 3}, {"7", 4}, {"9", -1}}));
    auto requests = s_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    // One request carries all new devices, in the byte order of the map's keys and not in the
    // order of the list.
    EXPECT_EQ(bodyOf(requests[0])["params"]["dids"].asString(), "7,9,a");

    // All known: true, and nothing is fetched (the thread is not started).
    EXPECT_TRUE(m_reporter->addDeviceInfo(R"(["a", "7"])"));
    EXPECT_TRUE(m_reporter->isThreadOver());
    // None of these yields an id: the first two and the last are no JSON array, the third is empty
    // and the fourth has no usable element.
    for (const char* text : {"not json", R"({"a": 1})", "[]", "[1.5, null]", "\"a\""}) {
        EXPECT_FALSE(m_reporter->addDeviceInfo(text)) << text;
        EXPECT_FALSE(m_reporter->deleteDeviceInfo(text)) << text;
    }
    // True as soon as one listed device was known, here "a"; the same device alone is refused
    // afterwards, because it is gone.
    EXPECT_TRUE(m_reporter->deleteDeviceInfo(R"(["a", "zz"])"));
    EXPECT_FALSE(m_reporter->deleteDeviceInfo(R"(["a"])"));
    EXPECT_EQ(m_reporter->limits(), (std::map<std::string, int>{{"7", 4}, {"9", -1}}));
    EXPECT_EQ(s_server->requests().size(), 1u);
}

// The API from four threads beside the limit thread.
TEST_F(ReporterTest, CallsFromFourThreads)
{
    // Each answer names all four devices, so it serves whichever thread or combination of ids
    // asked.
    s_server->answer(CP2pInfoReporter::clientLimitPath, success(R"({"t0": 1, "t1": 1, "t2": 1, "t3": 1})"));
    s_server->answer(CP2pInfoReporter::clientCountPath, success(R"({"online": 0})"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop changes it while the threads run; the rest may be
        // captured by reference because it outlives the joins.
        threads.emplace_back([&, t] {
            const std::string id = "t" + std::to_string(t);
            for (int round = 0; round < 5; ++round) {
                m_reporter->addDeviceInfo("[\"" + id + "\"]");
                // Must be 0 whether or not the limit thread has already stored the limit: nobody
                // is online and the limit is 1.
                if (m_reporter->getStreamMode(id, 1, 1) != 0) {
                    ++failures;
                }
                m_reporter->reportPullStream("c", id, 1, 1, 0);
                // Removing the device makes the next round add it as new again, so adding,
                // fetching and deleting keep overlapping.
                m_reporter->deleteDeviceInfo("[\"" + id + "\"]");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The limit thread is none of the four joined above and can still be busy with the last
    // addition.
    ASSERT_TRUE(eventually([&] { return m_reporter->isThreadOver(); }, 60000));
}

TEST_F(ReporterTest, SecretNeverInLog)
{
    ASSERT_EQ(system(("mkdir -p '" + m_config.path("tarvelle") + "'").c_str()), 0);
    writeFile(m_config.path("tarvelle/LocalSetting.json"),
              std::string(R"({"config": {"reporterAppSecret": ")") + settingSecret + "\"}}");
    std::unique_ptr<CP2pInfoReporter> reporter = makeReporter();
    EXPECT_EQ(reporter->reportPullStream("c", "d", 1, 1, 0), 0);
    // This reporter was made in SetUp, before the file was written, so it signs with the default
    // secret and both secrets are in use when the log is read.
    EXPECT_EQ(m_reporter->reportPullStream("c", "d", 1, 1, 0), 0);
    // Dropping the sink closes its file; a new one takes the later lines.
    Orvik::Mobile::setLogFile(nullptr, 0, 2);
    const std::string log = logText(s_logs->root());
    Orvik::Mobile::setLogFile((s_logs->root() + "/later").c_str(), 64u << 20, 1);
    // Shows first that the requests did reach the log; on an empty log the two searches for the
    // secrets would succeed without proving anything.
    EXPECT_NE(log.find("reportPullStream>IN"), std::string::npos);
    EXPECT_NE(log.find("postBody>"), std::string::npos);
    EXPECT_EQ(log.find(settingSecret), std::string::npos);
    EXPECT_EQ(log.find(CReporter::defaultAppSecret), std::string::npos);
}

// The process-wide reporter: nothing before init, the first init's endpoint
// for good.
TEST(ReporterManagerTest, FirstInitWins)
{
    // In a process of its own: the reporter lives to the end of the process.
    Orvik::Test::runInFreshProcess([] {
        // Before the first init there is no reporter, so each flat function gives false or -1,
        // even the IPv6 report that an existing reporter answers as done.
        EXPECT_EQ(CReporterManager::instance()->reporter(), nullptr);
        EXPECT_FALSE(addDeviceInfo(R"(["a"])"));
        EXPECT_FALSE(deleteDeviceInfo(R"(["a"])"));
        EXPECT_EQ(getStreamMode("a", 1, 1), -1);
        EXPECT_FALSE(reportPullStream("c", "a", 1, 1, 0));
        EXPECT_FALSE(reportStopPullStream("c", "a", 1, 1));
        EXPECT_FALSE(reportP2PTraversalInfo("a", "fe80::1", 1, "::1", 1, 0));

        // Names under .invalid never resolve, so no outside host can be reached. The second call
        // differs in all four arguments, so a value taken over from it would show in the URL or
        // the timeout.
        initReporterComponent("first.invalid", 8443, 1, 1500);
        initReporterComponent("second.invalid", 80, 0, 9000);
        CP2pInfoReporter* reporter = CReporterManager::instance()->reporter();
        ASSERT_NE(reporter, nullptr);
        EXPECT_EQ(reporter->baseUrl(), "https://first.invalid:8443");
        EXPECT_EQ(reporter->requestTimeout(), 1500);
        // Reached through the flat functions now (IPv6 sends nothing).
        EXPECT_TRUE(reportP2PTraversalInfo("a", "fe80::1", 1, "::1", 1, 0));
        // Refused for the empty client before anything is sent, so the result does not depend on
        // the network.
        EXPECT_FALSE(reportPullStream("", "a", 1, 1, 0));
    });
}

} // namespace
