// The constant tables and the load-time console command of the RTSP library,
// typed over the R3 console by a telnet client of the test's own.
#include "streamapp/rtsp/RtspDefine.h"

#include <cstring>

#include <gtest/gtest.h>

#include "base/Infra3/StreamLogPrinter.h"
#include "net/NetFramework/R3Daemon.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/RtspParser.h"
#include "streamapp/rtsp/server/QuickMulticast.h"
#include "streamapp/tests/StandardOutput.h"
#include "streamapp/tests/Telnet.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamApp;

namespace {

TEST(RtspDefineTest, MethodNamesByValue)
{
    EXPECT_STREQ(rtspMethodName(rtspOptions), "OPTIONS");
    EXPECT_STREQ(rtspMethodName(rtspPause), "PAUSE");
    EXPECT_STREQ(rtspMethodName(rtspSetParameter), "SET_PARAMETER");
    EXPECT_STREQ(rtspMethodName(rtspUnknown), "UNKNOWN");
    EXPECT_EQ(rtspMethodName(-1), nullptr);
    EXPECT_EQ(rtspMethodName(rtspMethodCount), nullptr);
    for (int method = 0; method < rtspMethodCount; ++method) {
        EXPECT_EQ(rtspMethodTable[method].method, method);
    }
}

// A request line in lower case still yields its value, never 10 (which
// means a response to the parser).
TEST(RtspDefineTest, ParserMatchesNamesInAnyCase)
{
    CRtspParser parser;
    for (int method = 0; method < rtspUnknown; ++method) {
        std::string name = rtspMethodName(method);
        for (char& c : name) {
            c = static_cast<char>(tolower(c));
        }
        std::string text = name + " rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        RtspMsgInfo info;
        EXPECT_EQ(parser.preParse(text.data(), static_cast<int>(text.size()), info), CRtspParser::parseRequest) << name;
        EXPECT_EQ(info.method, method) << name;
    }
}

TEST(RtspDefineTest, Tables)
{
    const char* sections[] = { "RTSP", "UserGlobal", "Encode", "Multicast", "NTP", "RemoteChannel" };
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(rtspServerSections[i], sections[i]);
    }
    EXPECT_STREQ(sectionQos, "Qos");
    EXPECT_STREQ(sectionRemoteDevice, "RemoteDevice");
    EXPECT_STREQ(streamKindNames[4], "Snapshot");
    EXPECT_STREQ(httpTunnelCookie, "x-sessioncookie: ");
    EXPECT_STREQ(urlTypeNames[urlVod], "Vod");
    EXPECT_STREQ(urlExpandKeys[0], "subtype");
    EXPECT_STREQ(urlExpandKeys[8], "Count");
    EXPECT_STREQ(urlExpandKeys[11], "user");
}

int32_t otherCommand(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    return 0;
}

// The command registered with the reactor's console at load time (the
// console refuses the name a second time) is the quick multicast sender's
// trace switch: typed over the console, it turns the sender's trace on and
// off.
TEST(RtspDefineTest, QuickMulticastDebugSwitch)
{
    EXPECT_EQ(Orvik::NetFramework::R3RegisterCommand(otherCommand, "QuickMulticastDebug", "again"), -1);
    NetTest::startReactor();
    ASSERT_EQ(0, Orvik::NetFramework::R3Start(Orvik::StreamSvr::Rig::freePort(), "define-console", false));
    {
        ServerTest::CTelnet telnet("define-console>");
        ASSERT_TRUE(telnet.connected);
        // No host: the sender has no local stream, and its start only traces.
        CQuickMulticast sender(1, 0, 0, 0);
        for (int on : {7, 0, 1}) {
            SCOPED_TRACE(on);
            EXPECT_EQ("", telnet.run("QuickMulticastDebug " + std::to_string(on)));
            TransfDstInfo to = { "127.0.0.1", 5000, 0, TransfDstInfo::kindVideo };
            // The log's own console lines off: some traces are log lines too.
            Orvik::CStreamLogPrinter::instance()->setConsoleOutput(false);
            std::string traced = ServerTest::standardOutputOf([&] {
                sender.start(2);
                sender.AddTransfDst(&to, 1, 0);
                sender.DelTransfDst(&to, 1, 0);
            });
            Orvik::CStreamLogPrinter::instance()->setConsoleOutput(true);
            for (const char* trace : { "quickmulticast start, m_local_stream is NULL", "add IP:127.0.0.1, port:5000!",
                     "remove IP:127.0.0.1, port:5000!" }) {
                EXPECT_EQ(on != 0, traced.find(trace) != std::string::npos) << trace << "\n" << traced;
            }
        }
        telnet.run("QuickMulticastDebug 0");
    }
    Orvik::NetFramework::R3Stop();
}

} // namespace
