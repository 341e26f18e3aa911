// The host's procedures as the server calls them: the pre-message procedure
// before each request, the message procedure with each reply and at each
// session's end, the host's authentication module, and the URL procedures
// the channel check reads (an alias of setUrlMap, the host's URL parser).
// The StreamApp component on the test host; ffprobe, a python client of the
// peers folder and raw sockets of the test on 127.0.0.1.
#include "streamapp/rtsp/server/StreamApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Utils/Base64.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/authcenter/AuthModule.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/SessionEventHandler.h"
#include "streamapp/rtsp/server/SvrSessionBase.h"
#include "streamapp/tests/ListeningHost.h"
#include "streamapp/tests/ServedClip.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using Orvik::Test::eventually;
using ServerTest::CRawClient;

const char streamPath[] = "cam/realmonitor?channel=1&subtype=0";

class ServerEnvironment : public ServerTest::CServedEnvironment {
public:
    void SetUp() override
    {
        NetTest::startReactor();
        s_host = new ServerTest::CServedHost(ServerTest::servedClip());
        s_app = ServerTest::listeningComponent(*s_host, StreamSvr::Rig::freePort());
        ASSERT_NE(nullptr, s_app.get());
        ASSERT_EQ(0, s_app->StartSvr(0));
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

IStreamApp& app() { return *ServerEnvironment::s_app.get(); }
int port() { return CRtspServiceLoader::instance().listeningPort(); }
std::string url(const std::string& path = streamPath) { return "rtsp://127.0.0.1:" + std::to_string(port()) + "/" + path; }

std::string withUser(std::string at, const char* user)
{
    at.insert(strlen("rtsp://"), std::string(user) + "@");
    return at;
}

std::string probe(const std::string& at)
{
    return Orvik::Test::commandOutput(
        "timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 '" + at + "' 2>&1");
}

// The last status the python client printed.
int lastStatus(const std::string& output)
{
    int status = 0;
    for (size_t at = output.find("RTSP/1.0 "); at != std::string::npos; at = output.find("RTSP/1.0 ", at + 1)) {
        status = atoi(output.c_str() + at + 9);
    }
    return status;
}

std::string describeWith(const std::string& at, const char* kind, const char* user, const char* password)
{
    return Orvik::Test::commandOutput(std::string("timeout 60 python3 ") + RTSP_TEST_PEERS + "/rtsp_auth_client.py DESCRIBE '"
        + at + "' " + kind + " '" + user + "' '" + password + "' 2>&1");
}

std::string base64Of(const std::string& text)
{
    std::string out(Utils::base64EncodedSize(text.size()), '\0');
    int32_t length = Utils::encodeBase64(&out[0], reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
    out.resize(length > 1 ? static_cast<size_t>(length - 1) : 0);
    return out;
}

std::string headerOf(const std::string& text, const std::string& name)
{
    size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    at += name.size() + 4;
    return text.substr(at, text.find("\r\n", at) - at);
}

// What the host's procedures saw, and what they are told to do. The
// procedures run on reactor threads.
struct CSeen {
    struct Message {
        std::string request;
        std::string reply;
        bool hasReply = false;
        int state = -1;
        SessionInfo info;
    };

    int preMessage(const RtspMsgIn* in, RtspMsgOut* out)
    {
        std::string request = in->request;
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(request);
            if (in->response == nullptr || *in->response != '\0' || in->state != 0 || in->session != nullptr) {
                ++oddInputs;
            }
        }
        if (request.find("X-Refuse: yes") != std::string::npos) {
            out->status = 403;
        }
        // A name the host serves under another one.
        const std::string from = "/renamed-stream", to = std::string("/") + streamPath;
        bool renamed = false;
        for (size_t at = request.find(from); at != std::string::npos; at = request.find(from, at + to.size())) {
            request.replace(at, from.size(), to);
            renamed = true;
        }
        if (renamed) {
            snprintf(out->message, static_cast<size_t>(out->size), "%s", request.c_str());
        }
        return 0;
    }

    int message(const RtspMsgIn* in, RtspMsgOut* out)
    {
        Message seen;
        seen.request = in->request != nullptr ? in->request : "";
        seen.hasReply = in->response != nullptr;
        seen.reply = seen.hasReply ? in->response : "";
        seen.state = in->state;
        seen.info = *in->session;
        {
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back(seen);
        }
        std::string asked = headerOf(seen.request, "X-Reply");
        if (asked == "status") {
            out->status = 406;
        } else if (asked == "text") {
            snprintf(out->message, static_cast<size_t>(out->size), "RTSP/1.0 200 OK\r\nCSeq: %s\r\nX-Host: yes\r\n\r\n",
                headerOf(seen.request, "CSeq").c_str());
        } else if (asked == "offline") {
            snprintf(out->text, sizeof(out->text), "OffLine");
            out->userCode = 42;
        } else if (asked == "refused") {
            // A procedure that fails leaves the reply as it is.
            out->status = 406;
            return -1;
        }
        return 0;
    }

    std::vector<Message> messagesOf(const std::string& method)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Message> found;
        for (const Message& message : messages) {
            if (method == message.info.method) {
                found.push_back(message);
            }
        }
        return found;
    }

    std::mutex lock;
    std::vector<std::string> requests;
    int oddInputs = 0;
    std::vector<Message> messages;
};

CSeen* s_seen = nullptr;

// A host's own module: a token in place of a password.
class CTokenAuth : public IAuthModule {
public:
    explicit CTokenAuth(bool needsToken)
        : m_needsToken(needsToken)
    {
    }
    int getChallenge(AuthHeader headers[maxChallenges], int& count) override
    {
        headers[0] = { "WWW-Authenticate", "Token realm=\"door\"" };
        count = 1;
        return m_needsToken ? 1 : 0;
    }
    int verify(const char* credentials, const char*) override
    {
        return strcmp(credentials, "Token open-sesame") == 0 ? verifyAccepted : verifyLoginFailed;
    }
    int setRequest(const char*, int) override { return 0; }
    void release() override { delete this; }
    int setChannelAuth(int) override { return 0; }

private:
    bool m_needsToken;
};

struct CModules {
    IAuthModule* create(const char* request, int authType)
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
        authTypes.push_back(authType);
        return new CTokenAuth(needsToken);
    }
    std::mutex lock;
    bool needsToken = true;
    std::vector<std::string> requests;
    std::vector<int> authTypes;
};

// The host's URL parser, given the URL after the mapping: subtype 0 is its
// channel 1, subtype 1 its channel 2; any other URL it cannot read.
std::atomic<int> s_parsed { 0 };

int hostUrlParser(const char* at, RtspUrlInfo* info)
{
    ++s_parsed;
    std::string text = at;
    bool first = text.find("&subtype=0") != std::string::npos;
    if (!first && text.find("&subtype=1") == std::string::npos) {
        return -1;
    }
    info->parsed = 1;
    info->urlType = urlLive;
    info->liveChannel = first ? 1 : 2;
    info->liveSubtype = 0;
    return 0;
}

// The host's source-type procedure: "/porch" is the live main stream of
// channel 1; any other URL fails (2).
int porchSourceType(const char* at, char* out, int size)
{
    std::string text = at;
    size_t path = text.find("/porch");
    if (path == std::string::npos) {
        return 2;
    }
    snprintf(out, static_cast<size_t>(size), "%s/%s", text.substr(0, path).c_str(), streamPath);
    return 0;
}

// Sets the procedures for the test; they reach the sessions with the next
// pushed setting (the channel check).
class HostProcedures : public ::testing::Test {
protected:
    void SetUp() override { s_seen = &seen; }
    void TearDown() override
    {
        RtspMsgProc none;
        app().setConfig(RtspSvrConfigRtspMsgPreProc, &none);
        app().setConfig(RtspSvrConfigRtspMsgProc, &none);
        AuthCreateProc noModule;
        app().setConfig(RtspSvrConfigAuthCreateProc, &noModule);
        UrlParserProc noParser;
        app().setConfig(RtspSvrConfigUrlParserProc, &noParser);
        SrcTypeProc noSourceType;
        app().setConfig(RtspSvrConfigSrcTypeProc, &noSourceType);
        int authNone = RtspSvrSessionConfig::authNone;
        app().setConfig(RtspSvrConfigRtspAuthType, &authNone);
        uint8_t off = 0;
        app().setConfig(RtspSvrConfigChannelAuth, &off);
        EXPECT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 60000));
        s_seen = nullptr;
    }
    void useAuth(int authType, bool channelCheck)
    {
        ASSERT_TRUE(app().setConfig(RtspSvrConfigRtspAuthType, &authType));
        uint8_t check = channelCheck ? 1 : 0;
        ASSERT_TRUE(app().setConfig(RtspSvrConfigChannelAuth, &check));
    }

    CSeen seen;
};

// Every request passes the pre-message procedure first; a request it
// rewrites is served as rewritten (ffprobe plays a name only the host
// knows), and a status it leaves refuses the request.
TEST_F(HostProcedures, PreMessageProcedureSeesChangesAndRefusesRequests)
{
    RtspMsgProc pre(&CSeen::preMessage, &seen);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigRtspMsgPreProc, &pre));
    useAuth(RtspSvrSessionConfig::authNone, false);

    std::string probed = probe(url("renamed-stream"));
    EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        std::string methods;
        for (const std::string& request : seen.requests) {
            methods += request.substr(0, request.find(' ')) + " ";
        }
        EXPECT_NE(std::string::npos, methods.find("OPTIONS DESCRIBE SETUP ")) << methods;
        EXPECT_NE(std::string::npos, methods.find("PLAY ")) << methods;
        ASSERT_GE(seen.requests.size(), 2u);
        // The procedure sees the request as the client sent it.
        EXPECT_NE(std::string::npos, seen.requests[1].find("/renamed-stream")) << seen.requests[1];
        EXPECT_EQ(0, seen.oddInputs);
    }

    CRawClient client(port());
    ASSERT_TRUE(client.connected);
    client.request("OPTIONS", url());
    EXPECT_EQ(200, CRawClient::status(client.reply()));
    client.request("OPTIONS", url(), "X-Refuse: yes\r\n");
    EXPECT_EQ(403, CRawClient::status(client.reply()));
    EXPECT_TRUE(client.closedWithoutReply());
}

// A playback name that could lead out of the recordings is refused before
// the pre-message procedure sees the request, however it is spelt.
TEST_F(HostProcedures, PreMessageProcedureNeverSeesAnUnsafePlaybackName)
{
    RtspMsgProc pre(&CSeen::preMessage, &seen);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigRtspMsgPreProc, &pre));
    useAuth(RtspSvrSessionConfig::authNone, false);
    for (const char* name : { "../rec1.vav", "record/..%2f..%2frec1.vav", "cam/playback?token=%2e%2e%2Frec1" }) {
        SCOPED_TRACE(name);
        CRawClient client(port());
        ASSERT_TRUE(client.connected);
        client.request("DESCRIBE", url(name));
        EXPECT_EQ(404, CRawClient::status(client.reply()));
    }
    // A safe name after them still reaches the procedure.
    CRawClient client(port());
    ASSERT_TRUE(client.connected);
    client.request("OPTIONS", url());
    EXPECT_EQ(200, CRawClient::status(client.reply()));
    std::lock_guard<std::mutex> guard(seen.lock);
    ASSERT_EQ(1u, seen.requests.size());
    EXPECT_EQ(0u, seen.requests[0].find("OPTIONS ")) << seen.requests[0];
}

// The message procedure sees every reply with the session's description
// and may replace it: by its own text, by a status, or for a private
// client by the "OffLine" notice with its user code. A procedure that
// fails leaves the reply; the notice is not for a standard RTP client.
TEST_F(HostProcedures, MessageProcedureSeesAndReplacesReplies)
{
    RtspMsgProc proc(&CSeen::message, &seen);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigRtspMsgProc, &proc));
    useAuth(RtspSvrSessionConfig::authNone, false);

    std::string probed = probe(url());
    EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
    const struct {
        const char* method;
        const char* reply;
    } expected[] = { { "OPTION", "RTSP/1.0 200 OK" }, { "DESCRIBE", "m=video" }, { "SETUP", "Transport: RTP/AVP/TCP" },
        { "PLAY", "RTP-Info:" } };
    for (const auto& e : expected) {
        std::vector<CSeen::Message> found = seen.messagesOf(e.method);
        ASSERT_FALSE(found.empty()) << e.method;
        EXPECT_EQ(2, found[0].state) << e.method;
        EXPECT_NE(std::string::npos, found[0].reply.find(e.reply)) << e.method << ": " << found[0].reply;
        EXPECT_STREQ("127.0.0.1", found[0].info.clientAddress);
        if (strcmp(e.method, "OPTION") != 0) {
            EXPECT_STREQ("live", found[0].info.kind) << e.method;
            EXPECT_NE(nullptr, strstr(found[0].info.url, "realmonitor?channel=1")) << found[0].info.url;
            EXPECT_NE(nullptr, strstr(found[0].info.userAgent, "Lavf")) << found[0].info.userAgent;
        }
    }

    const struct {
        const char* name;
        const char* ask;
        int status;
        const char* holds;
    } cases[] = {
        { "Status", "status", 406, "RTSP/1.0 406 " },
        { "Text", "text", 200, "X-Host: yes" },
        { "OffLine", "offline", 0, "OffLine:UserCode:42" },
        { "FailedProcedure", "refused", 200, "Public:" },
        { "Untouched", "none", 200, "Public:" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRawClient client(port());
        ASSERT_TRUE(client.connected);
        client.request("OPTIONS", url(), std::string("X-Reply: ") + c.ask + "\r\n");
        std::string reply = client.reply();
        EXPECT_NE(std::string::npos, reply.find(c.holds)) << reply;
        if (c.status != 0) {
            EXPECT_EQ(c.status, CRawClient::status(reply)) << reply;
        } else {
            EXPECT_EQ(0u, reply.find("GET_PARAMETER rtsp://")) << reply;
            EXPECT_EQ("text/parameters", headerOf(reply, "Content-Type")) << reply;
        }
    }

    // After a standard RTP SETUP the notice is not sent: the reply stays.
    CRawClient client(port());
    ASSERT_TRUE(client.connected);
    client.request("DESCRIBE", url(), "Accept: application/sdp\r\n");
    std::string described = client.reply();
    ASSERT_EQ(200, CRawClient::status(described)) << described;
    client.request("SETUP", url() + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    std::string setup = client.reply();
    ASSERT_EQ(200, CRawClient::status(setup)) << setup;
    std::string session = headerOf(setup, "Session");
    client.request("OPTIONS", url(), "Session: " + session.substr(0, session.find(';')) + "\r\nX-Reply: offline\r\n");
    std::string reply = client.reply();
    EXPECT_EQ(200, CRawClient::status(reply)) << reply;
}

// Each session's end is told to the message procedure once, as a TEARDOWN
// without a reply (state 1): after a client's TEARDOWN (whose reply it saw
// with state 0), and after a client that only went away.
TEST_F(HostProcedures, SessionEndIsToldOnce)
{
    RtspMsgProc proc(&CSeen::message, &seen);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigRtspMsgProc, &proc));
    useAuth(RtspSvrSessionConfig::authNone, false);

    {
        CRawClient tearing(port());
        ASSERT_TRUE(tearing.connected);
        tearing.request("OPTIONS", url(), "User-Agent: tearing\r\n");
        EXPECT_EQ(200, CRawClient::status(tearing.reply()));
        tearing.request("TEARDOWN", url(), "User-Agent: tearing\r\n");
        EXPECT_EQ(200, CRawClient::status(tearing.reply()));
        CRawClient leaving(port());
        ASSERT_TRUE(leaving.connected);
        leaving.request("OPTIONS", url(), "User-Agent: leaving\r\n");
        EXPECT_EQ(200, CRawClient::status(leaving.reply()));
    }
    std::string probed = probe(url());
    EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
    ASSERT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 60000));

    std::map<int64_t, int> ends;
    std::map<int64_t, std::string> agents;
    int answered = 0;
    for (const CSeen::Message& message : seen.messagesOf("TEARDOWN")) {
        if (message.hasReply) {
            EXPECT_EQ(0, message.state);
            ++answered;
        } else {
            EXPECT_EQ(1, message.state);
            ++ends[message.info.sessionHandle];
            agents[message.info.sessionHandle] = message.info.userAgent;
        }
    }
    EXPECT_GE(answered, 1);
    std::set<int64_t> sessions;
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        for (const CSeen::Message& message : seen.messages) {
            sessions.insert(message.info.sessionHandle);
        }
    }
    EXPECT_EQ(3u, sessions.size());
    EXPECT_EQ(sessions.size(), ends.size());
    std::string seenAgents;
    for (const auto& end : ends) {
        EXPECT_EQ(1, end.second) << agents[end.first];
        seenAgents += agents[end.first] + " ";
    }
    EXPECT_NE(std::string::npos, seenAgents.find("tearing")) << seenAgents;
    EXPECT_NE(std::string::npos, seenAgents.find("leaving")) << seenAgents;
}

// An alias of setUrlMap names its channel: with the channel check on it
// plays for a user with the right (ffprobe, Basic and Digest), and is
// refused 403 for a channel the user may not see or an alias the host
// never set.
TEST_F(HostProcedures, AliasOfSetUrlMapIsCheckedByItsChannel)
{
    ASSERT_EQ(0, app().setUrlMap(1, 0, "/door", 0));
    ASSERT_EQ(0, app().setUrlMap(2, 0, "/yard", 0));
    for (int authType : { RtspSvrSessionConfig::authBasic, RtspSvrSessionConfig::authDigest }) {
        SCOPED_TRACE(authType);
        useAuth(authType, true);
        const char* kind = authType == RtspSvrSessionConfig::authBasic ? "basic" : "digest";
        std::string probed = probe(withUser(url("door"), "admin:secret"));
        EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
        // guest may see channel 2 only.
        probed = probe(withUser(url("door"), "guest:guest"));
        EXPECT_EQ(std::string::npos, probed.find("h264")) << probed;
        EXPECT_NE(std::string::npos, probed.find("403")) << probed;
        EXPECT_EQ(403, lastStatus(describeWith(url("yard"), kind, "admin", "secret")));
        EXPECT_EQ(403, lastStatus(describeWith(url("nowhere"), kind, "admin", "secret")));
        EXPECT_EQ(200, lastStatus(describeWith(url("door"), kind, "admin", "secret")));
    }
}

// The host's source-type procedure maps the URL the channel check reads as
// it maps the one served: its name plays with the check on, and a URL it
// refuses is refused 403 before any source is asked.
TEST_F(HostProcedures, SourceTypeProcedureMapsForTheChannelCheck)
{
    SrcTypeProc sourceType(&porchSourceType);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigSrcTypeProc, &sourceType));
    useAuth(RtspSvrSessionConfig::authBasic, true);
    std::string probed = probe(withUser(url("porch"), "admin:secret"));
    EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
    EXPECT_EQ(403, lastStatus(describeWith(url("porch"), "basic", "guest", "guest")));
    EXPECT_EQ(403, lastStatus(describeWith(url("garden"), "basic", "admin", "secret")));
}

// With a URL parser of the host the channel check reads its channel, not
// the URL's: it is given the mapped URL of "/door" (its channel 1) and of
// "/yard" (its channel 2, although the URL names channel 1); a URL the
// parser cannot read has no channel and is answered 404, even one whose
// own text names a channel the user may see.
TEST_F(HostProcedures, HostUrlParserDecidesTheChannel)
{
    ASSERT_EQ(0, app().setUrlMap(1, 0, "/door", 0));
    ASSERT_EQ(0, app().setUrlMap(1, 1, "/yard", 0));
    UrlParserProc parser(&hostUrlParser);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigUrlParserProc, &parser));
    useAuth(RtspSvrSessionConfig::authBasic, true);
    std::string probed = probe(withUser(url("door"), "admin:secret"));
    EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
    EXPECT_EQ(403, lastStatus(describeWith(url("yard"), "basic", "admin", "secret")));
    const std::string unread = url("cam/realmonitor?channel=1&subtype=2");
    EXPECT_EQ(404, lastStatus(describeWith(unread, "basic", "admin", "secret")));
    // With the check off the parser is not asked: a valid login is enough.
    useAuth(RtspSvrSessionConfig::authBasic, false);
    int parsed = s_parsed.load();
    EXPECT_GT(parsed, 0);
    probed = probe(withUser(url("door"), "guest:guest"));
    EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
    EXPECT_EQ(parsed, s_parsed.load());
}

// authCreateProc's module is the one the session asks: its challenge goes
// out and its verdict lets the client in; a module that asks nothing lets
// ffprobe play although the server's own type is Basic.
TEST_F(HostProcedures, HostAuthModuleIsUsed)
{
    CModules modules;
    AuthCreateProc create(&CModules::create, &modules);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigAuthCreateProc, &create));
    // The sessions keep the procedure: the maker outlives the last of them
    // (its clients go first, then this), and the server forgets it.
    struct Forget {
        ~Forget()
        {
            EXPECT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 60000));
            AuthCreateProc none;
            EXPECT_TRUE(app().setConfig(RtspSvrConfigAuthCreateProc, &none));
        }
    } forget;
    useAuth(RtspSvrSessionConfig::authBasic, true);

    CRawClient client(port());
    ASSERT_TRUE(client.connected);
    client.request("OPTIONS", url());
    std::string challenged = client.reply();
    EXPECT_EQ(401, CRawClient::status(challenged)) << challenged;
    EXPECT_EQ("Token realm=\"door\"", headerOf(challenged, "WWW-Authenticate")) << challenged;
    client.request("OPTIONS", url(), "Authorization: Token wrong\r\n");
    EXPECT_EQ(401, CRawClient::status(client.reply()));
    client.request("OPTIONS", url(), "Authorization: Token open-sesame\r\n");
    EXPECT_EQ(200, CRawClient::status(client.reply()));
    // Basic credentials mean nothing to the host's module.
    CRawClient basic(port());
    ASSERT_TRUE(basic.connected);
    basic.request("OPTIONS", url(), "Authorization: Basic " + base64Of("admin:secret") + "\r\n");
    EXPECT_EQ(401, CRawClient::status(basic.reply()));
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        ASSERT_EQ(2u, modules.authTypes.size());
        EXPECT_EQ(RtspSvrSessionConfig::authBasic, modules.authTypes[0]);
        EXPECT_EQ(0u, modules.requests[0].find("OPTIONS " + url() + " RTSP/1.0\r\n")) << modules.requests[0];
    }

    {
        std::lock_guard<std::mutex> guard(modules.lock);
        modules.needsToken = false;
    }
    std::string probed = probe(url());
    EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
