// The client session facade: the options before the start, the description
// text it hands out, and requests with a user's body against our reply
// server on 127.0.0.1.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamapp/rtsp/client/RtspClientSession.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/RtspClientSessionSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"

using namespace Orvik;
using namespace Orvik::StreamApp;
using Orvik::StreamApp::ReplyTest::CReplyServer;
using Orvik::StreamApp::ReplyTest::oneTrackDescription;
using Orvik::StreamApp::SessionTest::COwner;
using Orvik::StreamApp::SessionTest::finish;
using Orvik::Test::eventually;

namespace {

// Runs the session facade in one process with a scripted server, an owner handler that records the
// session's messages, and a log capture that makes refusals and the session's end visible.
// CStarted binds a session to its owner: options are set after it is built, start then runs Init
// and waits for the description and, if asked, for the answer to PLAY, and its destructor closes
// both. Closing a session only begins its end, so tests wait for the closing log line, using a
// capture opened before the close.
bool deleted(const TestLog::CLogLines& log)
{
    return eventually([&] { return !log.holding("Rtsp client session closed!").empty(); });
}

// A facade started on the server with its owner; options may come first.
class CStarted {
public:
    // Nothing is sent yet, so a test can set options, or check what the getters say without a
    // description, before it calls start.
    explicit CStarted(const CReplyServer& server)
        : session(CRtspClientSession::create(CRtspClientSession::transTcp, false))
        , m_url(server.url())
    {
    }
    ~CStarted()
    {
        // The session goes first, as it reports to the owner; finish then waits for the owner's
        // closed callback before deleting it. The session itself is never deleted here, because
        // close leads to that.
        session->close();
        finish(owner);
    }
    CStarted(const CStarted&) = delete;
    CStarted& operator=(const CStarted&) = delete;

    // Waits for msg after Init, then after Play when playing.
    bool start(bool playing)
    {
        int detail = 0;
        // The chain stops at the first failure, so Play is not tried without a description. With
        // playing false the session stays between DESCRIBE and PLAY, with no track set up. The
        // owner is passed by its id, not by pointer.
        return session->Init(m_url.c_str(), owner->GetID(), 0, CRtspClientSessionImpl::TraceCallback()) == 0
            && owner->waitFor(MSG_RTSP_READY, detail)
            && (!playing || (session->Play() == 0 && owner->waitFor(MSG_RTSP_PLAY, detail)));
    }

    // Deleted by finish in the destructor, so a test that wants the messages later must copy them
    // while this object lives.
    COwner* owner = new COwner;
    CRtspClientSession* session;

private:
    std::string m_url;
};

class RtspClientSessionFacade : public SessionTest::SessionFixture { };

} // namespace

TEST_F(RtspClientSessionFacade, CreateByTransportProtocol)
{
    TestLog::CLogLines log;
    EXPECT_EQ(CRtspClientSession::create(3, false), nullptr);
    // Counting to exactly one also catches a refusal that is logged twice.
    EXPECT_EQ(log.holding(" invalid param:3").size(), 1u);
    CRtspClientSession* session = CRtspClientSession::create(CRtspClientSession::transTcp, true);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(log.holding("create CRtspClientSession,transProtocol=1").size(), 1u);
    // The end comes later, on a tick of the shared timer, so the pointer must not be used after
    // this call and the log is watched instead.
    session->close();
    EXPECT_EQ(log.holding("CRtspClientSession::close called!!!").size(), 1u);
    EXPECT_TRUE(deleted(log));
}

namespace {

struct OptionCase {
    int option;
    // Kept apart from the length so that the two can disagree. One row claims 8 bytes for a single
    // 4-byte word, so the length has to be refused before the value is read.
    std::vector<int32_t> value;
    // Bytes of value given; -1: a null value.
    int length;
    int result;
    // The refusal's log line, or a line the option writes.
    const char* line;
};

// Rows sit on both sides of a limit where there is one: option 2 refuses 9999 and takes 10000,
// option 7 takes 9 and refuses 10. Option 4 needs 1044 bytes, which is 261 words of 4 bytes.
const OptionCase optionCases[] = {
    { 0, { 0 }, 1, 0, nullptr },
    { 0, { 0 }, 4, -1, "invalid optLen:4, need 1 bytes!" },
    { 1, { 0 }, 4, 0, nullptr },
    { 1, { 9 }, 4, 0, nullptr },
    { 1, { -1 }, 4, 0, nullptr },
    { 1, { 4 }, 4, -1, "rtsp client session support OPTION and GET_PARAMETER only!" },
    { 1, { 0 }, 2, -1, "invalid optLen:2, need 4 bytes!" },
    { 2, { 9999 }, 4, -1, "invalid KeepAliveInterval 9999 !" },
    { 2, { 10000 }, 4, 0, nullptr },
    { 2, { 10000 }, 8, -1, "invalid optLen:8, KeepAliveInterval need 4 bytes!" },
    { 3, {}, -1, 0, nullptr },
    { 4, std::vector<int32_t>(261, 0), 1044, 0, "encryptLevel=0, vxEncryptAlg=0, keyExchangeType=0, pskLen=0" },
    { 4, { 0 }, 4, -1, "Invalid parameter, optLen=4, need 1044 bytes" },
    { 5, { 1 << 20, 1 << 18 }, 8, 0, nullptr },
    { 5, { 0 }, 0, -1, "invalid udp buf parameter: len = 0" },
    { 6, { 1 }, 4, 0, nullptr },
    { 6, {}, -1, -1, "for clientConfigSetOptimizingFlag" },
    { 7, { 9 }, 4, 0, nullptr },
    { 7, { 10 }, 4, -1, "invalid packet type 10" },
    { 7, {}, -1, -1, "is invlid for setPacketType" },
    { 8, { 1 }, 4, -1, nullptr },
    { 9, { 0 }, 4, -1, nullptr },
};

} // namespace

// Each option's refusal leaves one log line; an accepted one returns 0.
TEST_F(RtspClientSessionFacade, Options)
{
    // One session takes all rows in turn, so a refusal must leave it fit for the next option.
    CRtspClientSession* session = CRtspClientSession::create(CRtspClientSession::transTcp, false);
    ASSERT_NE(session, nullptr);
    for (const OptionCase& c : optionCases) {
        // A capture for each row keeps the counts free of lines from the rows before it.
        TestLog::CLogLines log;
        const void* value = c.length < 0 ? nullptr : c.value.data();
        EXPECT_EQ(session->setOption(c.option, value, c.length < 0 ? 0 : c.length), c.result) << c.option;
        if (c.line != nullptr) {
            EXPECT_EQ(log.holding(c.line).size(), 1u) << c.option << ": " << c.line;
        } else if (c.result != 0) {
            EXPECT_TRUE(log.lines().empty()) << c.option;
        }
    }
    TestLog::CLogLines log;
    // These five calls come before Init, and each must fail for its own reason. The last
    // sendUserDefinedMsg has an allowed method and fails only because there is no transport
    // channel yet. The log lines in the loop below follow the same order as the calls.
    EXPECT_EQ(session->addExtraHeader("X-Note", "1", rtspAnnounce), -1);
    EXPECT_EQ(session->addExtraHeader(nullptr, "1", rtspOptions), -1);
    EXPECT_EQ(session->sendUserDefinedMsg("body", rtspDescribe), -1);
    EXPECT_EQ(session->sendUserDefinedMsg("body", rtspOptions), -1);
    EXPECT_EQ(session->send_setup_request(-1), -1);
    for (const char* line : { "do not support this method:2!", "invalid param!", "support only RTSP_OPTIONS",
             "transport channel is not created.", "invalid mediaIndex -1" }) {
        EXPECT_EQ(log.holding(line).size(), 1u) << line;
    }
    session->close();
    EXPECT_TRUE(deleted(log));
}

namespace {

struct IntervalCase {
    int32_t intervalUs;
    // The interval the keep-alive runs with, in seconds.
    const char* line;
};

// 10000 is a hundredth of a second and becomes 1, 30000000 is exactly 30 and stays 30, and one
// microsecond more gives 31. The blank ending each text keeps alive_interval:1 from matching a
// longer number such as 10.
const IntervalCase intervalCases[] = {
    { 10000, "alive_interval:1 " },
    { 30000000, "alive_interval:30 " },
    { 30000001, "alive_interval:31 " },
};

} // namespace

// Microseconds stored as whole seconds, rounded up.
TEST_F(RtspClientSessionFacade, KeepAliveIntervalInSeconds)
{
    for (const IntervalCase& c : intervalCases) {
        // The server's record serves one session.
        CReplyServer server(oneTrackDescription());
        // Declared outside the inner block so that it is still capturing when the destructor of
        // CStarted closes the session.
        TestLog::CLogLines log;
        {
            CStarted started(server);
            ASSERT_EQ(started.session->setOption(
                          CRtspClientSession::optKeepAliveInterval, &c.intervalUs, sizeof(c.intervalUs)),
                0);
            ASSERT_TRUE(started.start(true));
            EXPECT_TRUE(eventually([&] { return !log.holding(c.line).empty(); })) << c.line;
        }
        EXPECT_TRUE(deleted(log));
    }
}

// The text is copied only into a buffer longer than it.
TEST_F(RtspClientSessionFacade, Description)
{
    CReplyServer server(oneTrackDescription());
    CStarted started(server);
    std::string buffer(4096, '\0');
    // Goes in as the buffer's size and, after a successful call, comes back as the length of the
    // text.
    int length = static_cast<int>(buffer.size());
    TestLog::CLogLines log;
    EXPECT_EQ(started.session->getSdp(&buffer[0], length), -1);
    EXPECT_EQ(log.holding("get sdp fail,sdp is null!").size(), 1u);
    ASSERT_TRUE(started.start(false));
    const std::string sdp = oneTrackDescription();
    // A buffer of exactly the text's size is refused, and one byte more is enough.
    length = static_cast<int>(sdp.size());
    EXPECT_EQ(started.session->getSdp(&buffer[0], length), -1);
    EXPECT_EQ(log.holding("longer than bufSize").size(), 1u);
    length = static_cast<int>(sdp.size()) + 1;
    ASSERT_EQ(started.session->getSdp(&buffer[0], length), 0);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(length)), sdp);
    EXPECT_EQ(started.session->getMediaCount(), 1);
}

// What the description and the SETUP answers said, once they came: the
// range attribute, the parser, the SSRC of each track set up.
TEST_F(RtspClientSessionFacade, RangeParserAndSetupSsrc)
{
    std::string description = oneTrackDescription();
    // Placed ahead of the first media line, the range belongs to the whole session and not to a
    // track.
    description.insert(description.find("m=video"), "a=range:npt=0-12.5\r\n");
    description += "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";
    CReplyServer server(description);
    // Set before the start, as the SSRC reaches the client in the SETUP answers. Its top bit is
    // set, so it is larger than a signed 32-bit number can hold.
    server.setSsrc(0xF1E2D3C4);
    CStarted started(server);
    StreamSvr::SdpRange range = {};
    EXPECT_EQ(started.session->getRange(range), -1);
    EXPECT_EQ(started.session->getSetupSsrc(0), -1);
    ASSERT_TRUE(started.start(false));
    ASSERT_EQ(started.session->getRange(range), 0);
    EXPECT_EQ(range.type, StreamSvr::SdpRange::typeNpt);
    EXPECT_DOUBLE_EQ(range.npt.start, 0);
    EXPECT_DOUBLE_EQ(range.npt.end, 12.5);
    const StreamSvr::CSdpParser* parser = started.session->getSdpParser();
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->getMediaTotal(), 2);
    EXPECT_STREQ(parser->getMediaControl(1), "trackID=1");
    // The description alone brings no SSRC; track 0 still has none because no SETUP was sent.
    EXPECT_EQ(started.session->getSetupSsrc(0), -1);
    ASSERT_EQ(started.session->send_setup_request(1), 0);
    // The call above returns once the request is sent, so the value has to be awaited. Track 0 was
    // never set up and index 2 is past the two tracks, so both keep giving -1.
    EXPECT_TRUE(eventually([&] { return started.session->getSetupSsrc(1) == 0xF1E2D3C4; }));
    EXPECT_EQ(started.session->getSetupSsrc(0), -1);
    EXPECT_EQ(started.session->getSetupSsrc(2), -1);
}

namespace {

struct UserDefinedCase {
    const char* name;
    int32_t method;
    // Ends in a blank, so that the prefix matches the whole method name.
    const char* requestLine;
};

const UserDefinedCase userDefinedCases[] = {
    { "Options", rtspOptions, "OPTIONS " },
    { "GetParameter", rtspGetParameter, "GET_PARAMETER " },
};

class UserDefinedRequests : public RtspClientSessionFacade, public ::testing::WithParamInterface<UserDefinedCase> { };

} // namespace

// The body goes out with its length; the answer passes, and the keep-alive
// requests of the same method that follow announce no body.
TEST_P(UserDefinedRequests, AnsweredAndGone)
{
    const UserDefinedCase& c = GetParam();
    CReplyServer server(oneTrackDescription());
    std::vector<std::pair<int, int>> messages;
    {
        CStarted started(server);
        // Keep-alives use the same method as the user's request, so a body left behind by that
        // request would show up in them.
        ASSERT_EQ(started.session->setOption(CRtspClientSession::optKeepAliveMethod, &c.method, sizeof(c.method)), 0);
        ASSERT_TRUE(started.start(true));
        // Possible only after the start, as the message needs the session's transport channel.
        ASSERT_EQ(started.session->sendUserDefinedMsg("Request:Hello", c.method), 0);
        auto sameMethod = [&] {
            std::vector<std::string> found;
            for (const std::string& request : server.requests()) {
                if (request.compare(0, strlen(c.requestLine), c.requestLine) == 0) {
                    found.push_back(request);
                }
            }
            return found;
        };
        // The user's request, then two keep-alives after it.
        ASSERT_TRUE(eventually([&] {
            std::vector<std::string> found = sameMethod();
            for (size_t at = 0; at < found.size(); ++at) {
                if (found[at].find("Request:Hello") != std::string::npos) {
                    // Keep-alives may come before the user's request, so the count runs from its
                    // position: found at index 1, it needs at least 4 requests, itself and those
                    // at 2 and 3.
                    return found.size() >= at + 3;
                }
            }
            return false;
        }));
        std::vector<std::string> found = sameMethod();
        bool after = false;
        for (const std::string& request : found) {
            if (request.find("Request:Hello") != std::string::npos) {
                // Request: is 8 characters and Hello is 5, which makes 13.
                EXPECT_EQ(TransportTest::header(request, "Content-Length"), "13") << request;
                after = true;
            } else if (after) {
                EXPECT_EQ(TransportTest::header(request, "Content-Length"), "") << request;
            }
        }
        // Copied inside the block because the owner is deleted at its end.
        messages = started.owner->messages();
    }
    // Exactly these two, so the answers to the user's request and to the keep-alives are not
    // reported to the owner.
    EXPECT_EQ(messages, (std::vector<std::pair<int, int>> { { MSG_RTSP_READY, 0 }, { MSG_RTSP_PLAY, 0 } }));
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// characters that googletest accepts.
INSTANTIATE_TEST_SUITE_P(Methods, UserDefinedRequests, ::testing::ValuesIn(userDefinedCases),
    [](const ::testing::TestParamInfo<UserDefinedCase>& info) { return std::string(info.param.name); });
