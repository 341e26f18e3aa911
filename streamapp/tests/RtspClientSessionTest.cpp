// The client session against our own reply server on 127.0.0.1: credentials
// taken from the URL, what its log shows of them, the failures it reports to
// its owner, its close and self-deletion, redirects, the server's own
// requests and the keep-alive interval a server asks for.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "base/Utils/Base64.h"
#include "streamapp/mediaadapter/ClientEncryptCreater.h"
#include "streamapp/rtsp/client/RtspTcpSession.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/RtspClientSessionSupport.h"
#include "streamapp/tests/DeviceStandIn.h"
#include "streamapp/tests/HostileRtspServer.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"

using namespace Orvik;
using namespace Orvik::StreamApp;
using Orvik::Test::eventually;
using ReplyTest::CReplyServer;
using ReplyTest::noticeRequest;
using ReplyTest::oneTrackDescription;
using ReplyTest::statusReply;
using ReplyTest::urlOf;
using SessionTest::COwner;
using SessionTest::finish;
using SessionTest::SessionFixture;

namespace {

struct CredentialCase {
    const char* name;
    const char* url;
    const char* rest;
    const char* user;
    const char* password;
    bool credentials;
};

const CredentialCase credentialCases[] = {
    { "UserAndPassword", "rtsp://admin:se:cret@10.0.0.5/live/1", "rtsp://10.0.0.5/live/1", "admin", "se:cret", true },
    { "PortWithoutAt", "rtsp://10.0.0.5:8554/live", "rtsp://10.0.0.5:8554/live", "", "", false },
    { "UserWithEmptyPassword", "rtsp://admin:@10.0.0.5/live", "rtsp://10.0.0.5/live", "admin", "", true },
    { "EmptyUserWithPassword", "rtsp://:secret@10.0.0.5/live", "rtsp://10.0.0.5/live", "", "secret", true },
    { "BothEmpty", "rtsp://:@10.0.0.5/live", "rtsp://10.0.0.5/live", "", "", false },
    { "AtInThePath", "rtsp://10.0.0.5/live?owner=a:b@c", "rtsp://10.0.0.5/live?owner=a:b@c", "", "", false },
    { "UserAndPasswordWithPort", "rtsp://u:p@10.0.0.5:554/x", "rtsp://10.0.0.5:554/x", "u", "p", true },
};

class UrlCredentials : public ::testing::TestWithParam<CredentialCase> { };

TEST_P(UrlCredentials, SplitFromTheUrl)
{
    const CredentialCase& c = GetParam();
    CRtspClientSessionImpl::UrlCredentials split = CRtspClientSessionImpl::splitCredentials(c.url);
    EXPECT_EQ(split.url, c.rest);
    EXPECT_EQ(split.hasCredentials, c.credentials);
    EXPECT_EQ(split.user, c.user);
    EXPECT_EQ(split.password, c.password);
}

INSTANTIATE_TEST_SUITE_P(Forms, UrlCredentials, ::testing::ValuesIn(credentialCases),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

std::string base64(const std::string& text)
{
    std::string encoded(Utils::base64EncodedSize(text.size()), '\0');
    int32_t length = Utils::encodeBase64(
        &encoded[0], reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
    encoded.resize(static_cast<size_t>(length - 1));
    return encoded;
}

// The CSeq line's value of a request.
std::string cseqOf(const std::string& request)
{
    return TransportTest::header(request, "CSeq");
}

// The session's deletion ends with its last log line.
bool deleted(const TestLog::CLogLines& log, size_t count = 1)
{
    return eventually([&] { return log.holding("Rtsp client session closed!").size() >= count; });
}

class RtspClientSession : public SessionFixture { };

// What the session's log shows of the credentials it sends after a 401:
// never the Basic value.
TEST_F(RtspClientSession, AuthorizationValuesStayOutOfTheLog)
{
    CStreamLogPrinter::instance()->setModuleLevel("RtspClientSession", CStreamLogPrinter::levelDebug);
    TestLog::CLogLines log;
    CReplyServer server(oneTrackDescription(), "Basic realm=\"clip\"");
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    std::string url = "rtsp://viewer:hidden-word@127.0.0.1:" + std::to_string(server.port()) + "/live";
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    session->close();
    EXPECT_TRUE(deleted(log));
    CStreamLogPrinter::instance()->setModuleLevel("RtspClientSession", -1);

    std::string basic = base64("viewer:hidden-word");
    bool sentWithCredentials = false;
    for (const std::string& request : server.requests()) {
        sentWithCredentials = sentWithCredentials || request.find(basic) != std::string::npos;
    }
    EXPECT_TRUE(sentWithCredentials);
    std::vector<std::string> shown = log.holding("Authorization:");
    EXPECT_FALSE(shown.empty());
    for (const std::string& line : shown) {
        EXPECT_NE(line.find("Authorization: ***"), std::string::npos) << line;
    }
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(basic), std::string::npos) << line;
        EXPECT_EQ(line.find("hidden-word"), std::string::npos) << line;
    }
    finish(owner);
}

// A description longer than the media session's record would lose its last
// media: the session fails and says how long it was.
TEST_F(RtspClientSession, OverlongDescriptionFails)
{
    std::string description = oneTrackDescription();
    for (int track = 1; description.size() < StreamSvr::SdpInfo::textSize; ++track) {
        description += "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=" + std::to_string(track)
            + "\r\n";
    }
    TestLog::CLogLines log;
    CReplyServer server(description);
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    std::pair<int, int> message;
    ASSERT_TRUE(owner->first(message));
    EXPECT_EQ(message.first, MSG_RTSP_FAIL);
    EXPECT_EQ(message.second, failBadRequest);
    EXPECT_FALSE(log.holding("sdp len " + std::to_string(description.size())).empty());
    session->close();
    EXPECT_TRUE(deleted(log));
    finish(owner);
}

// A listener whose backlog is full: connects to it stay unanswered.
class CFullListener {
public:
    CFullListener()
        : m_listen(ReplyTest::listenLoopback(m_port, 0))
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        for (int i = 0; i < 4; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            m_fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~CFullListener()
    {
        for (int fd : m_fillers) {
            ::close(fd);
        }
        ::close(m_listen);
    }
    CFullListener(const CFullListener&) = delete;
    CFullListener& operator=(const CFullListener&) = delete;

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

private:
    int m_port = 0;
    int m_listen;
    std::vector<int> m_fillers;
};

struct FailureCase {
    const char* name;
    // Where the session connects: "refused", "backlog" or the reply server.
    const char* peer;
    // The reply server's answer in place of its own; none for other peers.
    CReplyServer::Answer answer;
    int message;
    int detail;
    // Encryption asked for, with no encryption component in this process.
    bool encrypt = false;
};

CReplyServer::Answer answering(int method, const std::string& statusLine, const std::string& more = "")
{
    return [=](int asked, const std::string& request) {
        return asked == method ? statusReply(request, statusLine, more) : std::string();
    };
}

const FailureCase failureCases[] = {
    { "RefusedPort", "refused", nullptr, MSG_RTSP_FAIL, failConnect },
    { "FullBacklog", "backlog", nullptr, MSG_RTSP_FAIL, failTimeout },
    { "NotFound", "server", answering(rtspDescribe, "404 Not Found"), MSG_RTSP_FAIL, failOtherStatus },
    { "Forbidden", "server", answering(rtspDescribe, "403 Forbidden"), MSG_RTSP_FAIL, failForbidden },
    { "Busy", "server", answering(rtspSetup, "503 Service Unavailable"), MSG_RTSP_FAIL, failServerBusy },
    { "DescribeUseProxy", "server", answering(rtspDescribe, "305 Use Proxy"), MSG_RTSP_FAIL, failBadRequest },
    { "EmptyDescription", "server", answering(rtspDescribe, "200 OK", "Content-Type: application/sdp\r\n"),
        MSG_RTSP_FAIL, failBadRequest },
    // A track of RTP-Info that was not set up names no media of the session.
    { "PlayNamingAnUnknownTrack", "server",
        answering(rtspPlay, "200 OK", "Session: 12345678\r\nRTP-Info: url=trackID=7;seq=1;rtptime=0\r\n"),
        MSG_RTSP_PLAY, 0 },
    { "EncryptionWithoutAdapter", "server", nullptr, MSG_RTSP_FAIL, 0, true },
    // The message check finds 10 s without an answer.
    { "SilentServer", "server", [](int, const std::string&) { return std::string("-"); }, MSG_RTSP_FAIL,
        failTimeout },
};

class SessionFailures : public SessionFixture, public ::testing::WithParamInterface<FailureCase> { };

TEST_P(SessionFailures, ReportedOnceToTheOwner)
{
    const FailureCase& c = GetParam();
    std::unique_ptr<CReplyServer> server;
    std::unique_ptr<CFullListener> full;
    std::string url;
    if (std::string(c.peer) == "refused") {
        url = "rtsp://127.0.0.1:" + std::to_string(StreamSvr::Rig::freePort()) + "/live";
    } else if (std::string(c.peer) == "backlog") {
        full.reset(new CFullListener);
        url = full->url();
    } else {
        server.reset(new CReplyServer(oneTrackDescription(), std::string(), c.answer));
        url = server->url();
    }
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    owner->playOnReady(session);
    if (c.encrypt) {
        EncryptInfo encryption = {};
        encryption.keyExchangeType = EncryptInfo::keyExchangePsk;
        session->setEncryptInfo(encryption);
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = -1;
    ASSERT_TRUE(owner->waitFor(c.message, detail));
    EXPECT_EQ(detail, c.detail);
    if (c.detail == failTimeout) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    }
    session->close();
    EXPECT_TRUE(deleted(log));
    int failures = 0;
    for (const auto& message : owner->messages()) {
        failures += message.first == MSG_RTSP_FAIL;
    }
    EXPECT_EQ(failures, c.message == MSG_RTSP_FAIL ? 1 : 0);
    finish(owner);
}

INSTANTIATE_TEST_SUITE_P(Details, SessionFailures, ::testing::ValuesIn(failureCases),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A connection that never completes is closed without a TEARDOWN; the
// owner hears nothing and the session goes.
TEST_F(RtspClientSession, CloseWhileConnecting)
{
    CFullListener full;
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    ASSERT_EQ(session->Init(owner->GetID(), full.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    session->close();
    EXPECT_TRUE(deleted(log));
    EXPECT_TRUE(log.holding("req seq:").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(owner->messages().empty());
    finish(owner);
}

struct CloseCase {
    const char* name;
    // The request after whose answer (or, for DESCRIBE, sending) the session is closed.
    int method;
};

const CloseCase closeCases[] = {
    { "AfterOptions", rtspDescribe },
    { "WhilePlaying", rtspPlay },
};

class SessionClose : public SessionFixture, public ::testing::WithParamInterface<CloseCase> { };

// A running session ends with TEARDOWN; nothing reaches the owner after the
// close, and the session deletes itself after its close notices.
TEST_P(SessionClose, SendsTeardown)
{
    const CloseCase& c = GetParam();
    // An unanswered DESCRIBE keeps the session waiting after OPTIONS.
    CReplyServer::Answer unanswered = [&c](int method, const std::string&) {
        return method == c.method && method == rtspDescribe ? "-" : "";
    };
    CReplyServer server(oneTrackDescription(), std::string(), unanswered);
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    owner->playOnReady(session);
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    std::string name = rtspMethodName(c.method);
    auto sent = [&](const std::string& method) {
        for (const std::string& request : server.requests()) {
            if (request.compare(0, method.size() + 1, method + " ") == 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return sent(name); }));
    int detail = 0;
    if (c.method == rtspPlay) {
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail));
    }
    size_t before = owner->messages().size();
    session->close();
    EXPECT_TRUE(eventually([&] { return sent("TEARDOWN"); }));
    EXPECT_TRUE(deleted(log));
    EXPECT_EQ(owner->messages().size(), before);
    finish(owner);
}

INSTANTIATE_TEST_SUITE_P(States, SessionClose, ::testing::ValuesIn(closeCases),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// An adopted connection starts with OPTIONS at once; a TLS start has no
// stream of the reactor to connect with.
TEST_F(RtspClientSession, AdoptedSocketAndTls)
{
    CReplyServer server(oneTrackDescription());
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* adopted = new CRtspTcpSession;
    Memory::TSharedPtr<NetFramework::CSock> stream = TransportTest::connectTo(server.port());
    ASSERT_TRUE(stream);
    ASSERT_EQ(adopted->InitEx(owner->GetID(), server.url().c_str(), 1, stream.get(), nullptr, 1,
                  CRtspClientSessionImpl::TraceCallback()),
        0);
    EXPECT_FALSE(stream->IsOpen());
    int detail = 0;
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    adopted->close();
    // A TLS start needs a certificate file and a server address; with both it
    // fails at the connect, which the reactor cannot make.
    struct TlsCase {
        const char* pemPath;
        std::string url;
        const char* line;
    };
    const TlsCase tlsCases[] = {
        { nullptr, server.url(), "pempath is null point" },
        { "client.pem", "rtsp://", "getIPFromUrl failed." },
        { "client.pem", server.url(), "ssl rtsp connect failed! url: " },
    };
    for (const TlsCase& c : tlsCases) {
        CRtspTcpSession* tls = new CRtspTcpSession;
        EXPECT_EQ(tls->InitEx(owner->GetID(), c.url.c_str(), 3, nullptr, c.pemPath, 1,
                      CRtspClientSessionImpl::TraceCallback()),
            -1)
            << c.line;
        EXPECT_EQ(log.holding(c.line).size(), 1u) << c.line;
        tls->close();
    }
    EXPECT_TRUE(deleted(log, 4));
    finish(owner);
}

// PAUSE while playing is answered 200 and told to the owner; its Range
// line is left out. A track's TEARDOWN names the track's control.
TEST_F(RtspClientSession, PauseAndTrackTeardownWhilePlaying)
{
    CReplyServer server(oneTrackDescription());
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    ASSERT_TRUE(owner->play(session, server.url()));
    int detail = 0;
    EXPECT_EQ(session->pause(), 0);
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_PAUSE, detail));
    std::string pause;
    for (const std::string& request : server.requests()) {
        if (request.compare(0, 6, "PAUSE ") == 0) {
            pause = request;
        }
    }
    ASSERT_FALSE(pause.empty());
    EXPECT_EQ(pause.find("Range:"), std::string::npos) << pause;
    EXPECT_EQ(session->Teardown(0), 0);
    std::string teardown = "TEARDOWN " + server.url() + "/trackID=0 ";
    EXPECT_TRUE(eventually([&] {
        for (const std::string& request : server.requests()) {
            if (request.compare(0, teardown.size(), teardown) == 0) {
                return true;
            }
        }
        return false;
    }));
    session->close();
    EXPECT_TRUE(deleted(log));
    finish(owner);
}

// The whole frames a session delivers; any thread.
class CFrames {
public:
    void onFrame(int, StreamSvr::CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames.push_back(StreamSvr::FrameTest::bytesOf(frame));
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_frames;
};

// A session of the packet type the transport type sets.
class CPacketTypeSession : public CRtspTcpSession {
public:
    explicit CPacketTypeSession(int packetType) { m_packetType = packetType; }
};

// A device stand-in whose description carries its MIKEY offer and which
// sends its VXAV frames encrypted after PLAY, as packet type 0 or 9 carries
// them. The frames come out of the session as they were; a session whose
// pre-shared key differs is refused with its detail.
TEST_F(RtspClientSession, EncryptedPrivateFramesFromADevice)
{
    const std::string devicePsk = "psk-Of-The-Device-4711";
    // Registered for this test alone: a session asking for encryption
    // without the component must still fail in the tests after it.
    CClientEncryptCreaterFactory encryption;
    const struct {
        const char* name;
        int packetType;
        std::string psk;
        bool delivered;
    } cases[] = {
        { "frames, the device's key", 0, devicePsk, true },
        { "frames, another key", 0, "psk-Of-Another-Device", false },
        { "RTP, the device's key", 9, devicePsk, true },
        { "RTP, another key", 9, "psk-Of-Another-Device", false },
    };
    TestLog::CLogLines log;
    size_t closed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTest::CDeviceStandIn device(devicePsk);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        COwner* owner = new COwner;
        CReplyServer server(device.description());
        device.serveOn(server, c.packetType,
            [&] { return !owner->messages().empty() && owner->messages().back().first != MSG_RTSP_READY; });
        CRtspTcpSession* session = new CPacketTypeSession(c.packetType);
        CFrames received;
        owner->playOnReady(session, StreamSvr::CMediaSession::DataProc(&CFrames::onFrame, &received));
        EncryptInfo encrypt = {};
        encrypt.encryptLevel = 2;
        encrypt.keyExchangeType = EncryptInfo::keyExchangePsk;
        memcpy(encrypt.psk, c.psk.data(), c.psk.size());
        encrypt.pskLen = static_cast<int32_t>(c.psk.size());
        session->setEncryptInfo(encrypt);
        ASSERT_EQ(
            session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
        int detail = 0;
        if (c.delivered) {
            ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY, detail));
            EXPECT_TRUE(eventually([&] { return received.all().size() >= device.frames().size(); }));
            EXPECT_EQ(received.all(), device.frames());
        } else {
            ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL, detail));
            EXPECT_EQ(detail, failEncryptRefused);
            // The device sends once it saw the failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(received.all().empty());
        }
        session->close();
        EXPECT_TRUE(deleted(log, ++closed));
        // The device's thread reads the owner's messages.
        server.stop();
        finish(owner);
    }
}

// A playing session without talk section or push mode: a key frame is asked
// for by SET_PARAMETER, talk audio and pushed frames are refused with their
// log lines.
TEST_F(RtspClientSession, KeyFrameRequestAndRefusedSendsOfAPlayingSession)
{
    CReplyServer server(oneTrackDescription());
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    ASSERT_TRUE(owner->play(session, server.url()));
    EXPECT_TRUE(session->forceIFrame());
    std::string request;
    EXPECT_TRUE(eventually([&] {
        for (const std::string& sent : server.requests()) {
            if (sent.compare(0, 14, "SET_PARAMETER ") == 0) {
                request = sent;
            }
        }
        return !request.empty();
    }));
    EXPECT_EQ(TransportTest::header(request, "Content-Type"), "text/parameters") << request;
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "Request:Force IFrame") << request;

    StreamSvr::CMediaFrame frame = StreamSvr::FrameTest::frameOf(std::string(160, 'a'));
    EXPECT_EQ(session->sendTalk(frame, 0), -1);
    EXPECT_EQ(log.holding("Invalid onvif talk media index -1").size(), 1u);
    EXPECT_EQ(session->pushFrame(0, frame), 0);
    EXPECT_EQ(log.holding("PULL mode doesnot support this function.").size(), 1u);
    session->close();
    EXPECT_TRUE(deleted(log));
    finish(owner);
}

// Without an owner the session starts, but the completed connection is
// ignored: nothing reaches the server.
TEST_F(RtspClientSession, WithoutOwnerTheConnectionIsIgnored)
{
    CReplyServer server(oneTrackDescription());
    TestLog::CLogLines log;
    CRtspTcpSession* session = new CRtspTcpSession;
    ASSERT_EQ(session->Init(0, server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    EXPECT_FALSE(log.holding("ownerID is 0").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server.requests().empty());
    session->close();
    EXPECT_TRUE(deleted(log));
}

// Many sessions opened and closed at once, some still connecting, some
// with their OPTIONS out: each deletes itself and none reports.
TEST_F(RtspClientSession, ManySessionsOpenedAndClosedAtOnce)
{
    const int sessions = 50;
    int port = 0;
    int listener = ReplyTest::listenLoopback(port);
    listen(listener, sessions + 8);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    std::vector<CRtspTcpSession*> opened;
    for (int i = 0; i < sessions; ++i) {
        opened.push_back(new CRtspTcpSession);
        ASSERT_EQ(opened.back()->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    }
    std::vector<std::thread> closers;
    for (int half = 0; half < 2; ++half) {
        closers.emplace_back([&, half] {
            for (int i = half; i < sessions; i += 2) {
                opened[static_cast<size_t>(i)]->close();
            }
        });
    }
    for (std::thread& closer : closers) {
        closer.join();
    }
    EXPECT_TRUE(deleted(log, sessions));
    EXPECT_TRUE(owner->messages().empty());
    ::close(listener);
    finish(owner);
}

} // namespace

namespace {

size_t countOf(const std::vector<std::string>& requests, const std::string& method)
{
    size_t count = 0;
    for (const std::string& request : requests) {
        count += request.compare(0, method.size() + 1, method + " ") == 0;
    }
    return count;
}

struct NoticeCase {
    const char* contentType;
    const char* body;
    // What the owner hears; 0: nothing.
    int message;
    int detail;
};

// In the order the server sends them; the last one ends the session.
const NoticeCase noticeCases[] = {
    { "text/parameters", "OffLine:File Over", MSG_RTSP_FINISH, 0 },
    { "text/parameters", "OFFLINE:file over\r\n", MSG_RTSP_FINISH, 0 },
    { "text/parameters", "OffLine:", 0, 0 },
    { "text/parameters", "OffLine:File", 0, 0 },
    { "text/parameters", "Off:File Over", 0, 0 },
    { "text/plain", "OffLine:File Over", 0, 0 },
    { "text/parameters", "OffLine:UserCode:7;", MSG_RTSP_USRMSG, 7 },
    { "text/parameters", "OffLine:usercode:1234", 0, 0 },
    { "text/parameters", "OffLine:Internal Error", MSG_RTSP_FAIL, failServerError },
};

} // namespace

// Requests of the server after its PLAY answer: the notices of a
// GET_PARAMETER, compared as whole words without regard to case, and an
// OPTIONS, answered 405.
TEST_F(RtspClientSession, ServerNoticesAndOptions)
{
    CReplyServer::Answer answer = [](int method, const std::string& request) {
        if (method != rtspPlay) {
            return std::string();
        }
        std::string sent = statusReply(request, "200 OK", "Session: 12345678\r\n")
            + "OPTIONS * RTSP/1.0\r\nCSeq: 90\r\n\r\n";
        int cseq = 100;
        for (const NoticeCase& notice : noticeCases) {
            sent += noticeRequest(urlOf(request), cseq++, notice.contentType, notice.body);
        }
        return sent;
    };
    CReplyServer server(oneTrackDescription(), std::string(), answer);
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    owner->playOnReady(session);
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    std::vector<std::pair<int, int>> expected { { MSG_RTSP_READY, 0 }, { MSG_RTSP_PLAY, 0 } };
    for (const NoticeCase& notice : noticeCases) {
        if (notice.message != 0) {
            expected.emplace_back(notice.message, notice.detail);
        }
    }
    EXPECT_TRUE(eventually([&] { return owner->messages().size() >= expected.size() && !server.replies().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Notices raised back to back reach the owner on whichever reactor
    // thread takes them, so only the set of notices is fixed.
    std::vector<std::pair<int, int>> got = owner->messages();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    std::vector<std::string> replies = server.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].compare(0, 13, "RTSP/1.0 405 "), 0) << replies[0];
    EXPECT_EQ(cseqOf(replies[0]), "90");
    session->close();
    EXPECT_TRUE(deleted(log));
    finish(owner);
}

namespace {

struct RedirectLoopCase {
    const char* name;
    // The request the server answers with 302 to itself.
    int method;
};

const RedirectLoopCase redirectLoopCases[] = {
    { "Describe", rtspDescribe },
    { "Setup", rtspSetup },
};

class RedirectLoop : public SessionFixture, public ::testing::WithParamInterface<RedirectLoopCase> { };

} // namespace

// A server that redirects to itself: the session follows five redirects,
// each on a new connection that starts with OPTIONS, and then gives up.
TEST_P(RedirectLoop, EndsAfterFiveRedirects)
{
    const int redirected = GetParam().method;
    CReplyServer::Answer answer = [redirected](int method, const std::string& request) {
        return method == redirected
            ? statusReply(request, "302 Moved Temporarily", "Location: " + urlOf(request) + "\r\n")
            : std::string();
    };
    CReplyServer server(oneTrackDescription(), std::string(), answer);
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    owner->playOnReady(session);
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL, detail));
    EXPECT_EQ(detail, failRedirect);
    session->close();
    EXPECT_TRUE(deleted(log));
    std::vector<std::pair<int, int>> messages = owner->messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::make_pair(int(MSG_RTSP_FAIL), detail)), 1);
    std::vector<std::string> requests = server.requests();
    EXPECT_EQ(countOf(requests, rtspMethodName(redirected)), 6u);
    EXPECT_EQ(countOf(requests, "OPTIONS"), 6u);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].compare(0, 8, "OPTIONS "), 0);
    finish(owner);
}

INSTANTIATE_TEST_SUITE_P(Methods, RedirectLoop, ::testing::ValuesIn(redirectLoopCases),
    [](const ::testing::TestParamInfo<RedirectLoopCase>& info) { return std::string(info.param.name); });

// A redirect to another path of the same server keeps the Basic credentials:
// the new connection's requests carry them without a second challenge.
TEST_F(RtspClientSession, RedirectOnTheSameServerKeepsCredentials)
{
    CReplyServer::Answer answer = [](int method, const std::string& request) {
        std::string url = urlOf(request);
        const std::string live = "/live";
        if (method != rtspDescribe || url.compare(url.size() - live.size(), live.size(), live) != 0) {
            return std::string();
        }
        std::string moved = url.substr(0, url.size() - live.size()) + "/moved";
        return statusReply(request, "302 Moved Temporarily", "Location: " + moved + "\r\n");
    };
    CReplyServer server(oneTrackDescription(), "Basic realm=\"clip\"", answer);
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    std::string url = "rtsp://viewer:clip-word@127.0.0.1:" + std::to_string(server.port()) + "/live";
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    EXPECT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    session->close();
    EXPECT_TRUE(deleted(log));
    EXPECT_EQ(owner->messages(), (std::vector<std::pair<int, int>> { { MSG_RTSP_READY, 0 } }));
    std::vector<std::string> requests = server.requests();
    std::string basic = "Authorization: Basic " + base64("viewer:clip-word");
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].find(basic), std::string::npos) << requests[i];
    }
    EXPECT_EQ(countOf(requests, "DESCRIBE"), 2u);
    EXPECT_EQ(urlOf(requests.back()), "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/moved");
    finish(owner);
}

namespace {

struct TimeoutCase {
    const char* name;
    const char* timeout;
};

const TimeoutCase timeoutCases[] = {
    { "LargestSigned", "2147483647" },
    { "LargestUnsigned", "4294967295" },
};

class HugeSessionTimeout : public SessionFixture, public ::testing::WithParamInterface<TimeoutCase> { };

} // namespace

// A server's huge session timeout is taken as one hour: the keep-alive comes
// after its 240 ticks, not at every tick or never, and the session stays.
TEST_P(HugeSessionTimeout, ClampedToOneHour)
{
    std::string timeout = GetParam().timeout;
    CReplyServer::Answer answer = [timeout](int method, const std::string& request) {
        if (method == rtspSetup) {
            return statusReply(request, "200 OK",
                "Session: 12345678;timeout=" + timeout + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        }
        return method == rtspPlay ? statusReply(request, "200 OK", "Session: 12345678\r\n") : std::string();
    };
    CReplyServer server(oneTrackDescription(), std::string(), answer);
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    ASSERT_TRUE(owner->play(session, server.url()));
    auto playing = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return countOf(server.requests(), "OPTIONS") >= 2; }, 30000));
    // 240 ticks of 20 ms at the least, not one.
    EXPECT_GE(std::chrono::steady_clock::now() - playing, std::chrono::milliseconds(2000));
    session->close();
    EXPECT_TRUE(deleted(log));
    EXPECT_EQ(owner->messages(), (std::vector<std::pair<int, int>> { { MSG_RTSP_READY, 0 }, { MSG_RTSP_PLAY, 0 } }));
    finish(owner);
}

INSTANTIATE_TEST_SUITE_P(Values, HugeSessionTimeout, ::testing::ValuesIn(timeoutCases),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

namespace {

using HostileTest::CHostileServer;

// The requests of a method the server was sent.
std::vector<std::string> sent(const CHostileServer& server, const std::string& method)
{
    std::vector<std::string> found;
    for (const std::string& request : server.requests()) {
        if (request.compare(0, method.size() + 1, method + " ") == 0) {
            found.push_back(request);
        }
    }
    return found;
}

struct RangeCase {
    const char* name;
    const char* method;
};

const RangeCase rangeCases[] = {
    { "Play", "PLAY" },
    { "Record", "RECORD" },
};

class DefaultRange : public SessionFixture, public ::testing::WithParamInterface<RangeCase> { };

// Without setPlayInfo, PLAY and RECORD ask for the stream from its start.
TEST_P(DefaultRange, FromTheStart)
{
    const RangeCase& c = GetParam();
    CHostileServer server("open", "127.0.0.26");
    ASSERT_TRUE(server.started()) << server.errors();
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    ASSERT_EQ(session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY, detail));
    EXPECT_EQ(std::string(c.method) == "PLAY" ? session->Play() : session->Record(-1), 0);
    ASSERT_TRUE(eventually([&] { return !sent(server, c.method).empty(); })) << server.errors();
    EXPECT_EQ(TransportTest::header(sent(server, c.method).front(), "Range"), "npt=0.000000-");
    session->close();
    EXPECT_TRUE(deleted(log));
    finish(owner);
}

INSTANTIATE_TEST_SUITE_P(Methods, DefaultRange, ::testing::ValuesIn(rangeCases),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// The RTSP connection of packet types 2 and 5, RTP both, copies its
// packets the optimised way; the private types do not.
TEST_F(RtspClientSession, RtpOptimisingByPacketType)
{
    CHostileServer server("open", "127.0.0.27");
    ASSERT_TRUE(server.started()) << server.errors();
    const struct {
        int packetType;
        bool optimising;
    } cases[] = { { 2, true }, { 5, true }, { 0, false }, { 9, false } };
    for (const auto& c : cases) {
        TestLog::CLogLines log;
        COwner* owner = new COwner;
        CRtspTcpSession* session = new CPacketTypeSession(c.packetType);
        size_t before = server.requests().size();
        ASSERT_EQ(
            session->Init(owner->GetID(), server.url().c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
        ASSERT_TRUE(eventually([&] { return server.requests().size() > before; })) << c.packetType;
        bool optimising = false;
        for (const std::string& line : log.holding("copy optimizing adapted")) {
            optimising = optimising || line.find("adapted false") == std::string::npos;
        }
        EXPECT_EQ(optimising, c.optimising) << c.packetType;
        session->close();
        EXPECT_TRUE(deleted(log)) << c.packetType;
        finish(owner);
    }
}

// A closed session ends its connection at once, while its deletion waits
// for the shared timer's tick.
TEST_F(RtspClientSession, ConnectionEndsWithTheClose)
{
    CSessionAliveTimer::destroySharedTimer();
    CSessionAliveTimer::setSharedPeriod(3600LL * 1000000);
    CHostileServer server("refuse-digest", "127.0.0.28");
    ASSERT_TRUE(server.started()) << server.errors();
    TestLog::CLogLines log;
    COwner* owner = new COwner;
    CRtspTcpSession* session = new CRtspTcpSession;
    std::string url = server.url(HostileTest::user, "wrong-word");
    ASSERT_EQ(session->Init(owner->GetID(), url.c_str(), 0, 1, CRtspClientSessionImpl::TraceCallback()), 0);
    int detail = 0;
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL, detail));
    EXPECT_EQ(detail, failUnauthorized);
    std::vector<std::string> channels = log.holding("create_trans_channel with fd ");
    ASSERT_EQ(channels.size(), 1u);
    std::string fd = channels[0].substr(channels[0].find("fd ") + 3);
    std::string link = "/proc/self/fd/" + fd.substr(0, fd.find_first_not_of("0123456789"));
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
    std::string socket = target;
    EXPECT_EQ(socket.compare(0, 8, "socket:["), 0) << socket;
    session->close();
    EXPECT_TRUE(eventually([&] {
        char now[256] = {};
        return readlink(link.c_str(), now, sizeof(now) - 1) < 0 || socket != now;
    }));
    EXPECT_TRUE(log.holding("Rtsp client session closed!").empty());
    CSessionAliveTimer::destroySharedTimer();
    EXPECT_TRUE(deleted(log));
    finish(owner);
}

} // namespace
