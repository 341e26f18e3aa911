// The stream library's teardown of its shared keep-alive timer, in a binary
// of its own: it sleeps 12 seconds. A session made after it still gets its
// keep-alive ticks, from a shared timer made again.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/RtspClientSessionSupport.h"

using namespace Orvik;
using namespace Orvik::StreamApp;
using Orvik::StreamApp::ReplyTest::CReplyServer;
using Orvik::StreamApp::SessionTest::COwner;
using Orvik::Test::eventually;

namespace {

class DestroyStreamApp : public SessionTest::SessionFixture {
protected:
    // A session that plays on the server until it sent a keep-alive OPTIONS
    // after PLAY; closed and gone afterwards.
    void playUntilKeptAlive(CReplyServer& server)
    {
        TestLog::CLogLines log;
        COwner* owner = new COwner;
        CRtspTcpSession* session = new CRtspTcpSession;
        EXPECT_TRUE(owner->play(session, server.url()));
        EXPECT_TRUE(eventually([&] {
            std::vector<std::string> requests = server.requests();
            auto played = std::find_if(requests.begin(), requests.end(),
                [](const std::string& request) { return request.compare(0, 5, "PLAY ") == 0; });
            return std::any_of(played, requests.end(),
                [](const std::string& request) { return request.compare(0, 8, "OPTIONS ") == 0; });
        }));
        session->close();
        EXPECT_TRUE(eventually([&] { return !log.holding("Rtsp client session closed!").empty(); }));
        SessionTest::finish(owner);
    }
};

} // namespace

TEST_F(DestroyStreamApp, KeepAliveTimerMadeAgain)
{
    {
        CReplyServer server(ReplyTest::oneTrackDescription());
        playUntilKeptAlive(server);
    }
    TestLog::CLogLines log;
    destroyStreamApp();
    std::vector<std::string> lines = log.holding("destroyStreamApp");
    const std::vector<std::string> expected = { "destroyStreamApp start ", "destroyStreamApp destroyNtimer  ",
        "destroyStreamApp end  " };
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    }
    CReplyServer server(ReplyTest::oneTrackDescription());
    playUntilKeptAlive(server);
}
