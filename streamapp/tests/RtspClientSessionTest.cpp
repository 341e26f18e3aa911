// The client session against our own reply server on 127.0.0.1: credentials
// taken from the URL, what its log shows of them, the failures it reports to
// its owner, and its close and self-deletion.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Utils/Base64.h"
#include "streamapp/rtsp/client/RtspTcpSession.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/RtspClientSessionSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"

using namespace Orvik;
using namespace Orvik::StreamApp;
using Orvik::Test::eventually;
using ReplyTest::CReplyServer;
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

// One video section; its control names the first track.
std::string oneTrackDescription()
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
}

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

std::string statusReply(const std::string& request, const std::string& statusLine, const std::string& more = "")
{
    return "RTSP/1.0 " + statusLine + "\r\nCSeq: " + cseqOf(request) + "\r\n" + more + "\r\n";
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
    finish(owner);
}

} // namespace
