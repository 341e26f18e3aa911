// The shell command "rtsp" of the server component, typed over the R3
// telnet console on 127.0.0.1 the way an operator types it: what each option
// prints and what it changes in the running server. ffmpeg clients play the
// test host's clip for the session dump and the stream copies, which our
// VXAV stream parser reads back.
#include "streamapp/rtsp/server/StreamApp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/R3Daemon.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/SvrSessionBase.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/StandardOutput.h"
#include "streamapp/tests/Telnet.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamapp/tests/ServedClip.h"
#include "streamapp/tests/ListeningHost.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/util/FrameState.h"

namespace Orvik {
namespace StreamApp {
namespace {

using Orvik::Test::eventually;
using ServerTest::CTelnet;
using ServerTest::standardOutputOf;

const char streamPath[] = "cam/realmonitor?channel=1&subtype=0";
const char prompt[] = "rtsp-console>";

std::string clipPath() { return ServerTest::servedClip(); }

CRtspServiceLoader& loader() { return CRtspServiceLoader::instance(); }

// One host, one server component and one console per test program.
class ConsoleEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        NetTest::startReactor();
        s_host = new ServerTest::CServedHost(clipPath());
        int port = StreamSvr::Rig::freePort();
        s_host->root.config().setConfig("RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                                                                   + ", \"RTP\": {\"StartPort\": 30000, "
                                                                     "\"EndPort\": 40000}}"));
        s_host->root.config().setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        initStreamAppServerComponent();
        s_app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, s_app.get());
        int none = RtspSvrSessionConfig::authNone;
        for (int code : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
            ASSERT_TRUE(s_app->setConfig(code, &none));
        }
        ASSERT_EQ(0, s_app->StartSvr(0));
        ASSERT_EQ(port, loader().listeningPort());
        ASSERT_EQ(0, NetFramework::R3Start(StreamSvr::Rig::freePort(), "rtsp-console", false));
    }
    void TearDown() override
    {
        NetFramework::R3Stop();
        ServerTest::stopComponent(s_app);
        s_app = Component::TComPtr<IStreamApp>();
        delete s_host;
    }

    static ServerTest::CServedHost* s_host;
    static Component::TComPtr<IStreamApp> s_app;
};

ServerTest::CServedHost* ConsoleEnvironment::s_host = nullptr;
Component::TComPtr<IStreamApp> ConsoleEnvironment::s_app;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ConsoleEnvironment);

IStreamApp& app() { return *ConsoleEnvironment::s_app.get(); }

std::string url(const std::string& path = streamPath)
{
    return "rtsp://127.0.0.1:" + std::to_string(loader().listeningPort()) + "/" + path;
}

#define TEST_LOG(severity, text) RTSP_LOG(nullptr, "RtspConsoleTest", severity, "%s", text)

const char usageText[] =
    "-----------------------------------------------------------------------------------------\n"
    "rtsp command usage:\n"
    "rtsp -p [file] [function] : Open file or funtion print \n"
    "rtsp -v                   : Show streamsvr and streamapp version  \n"
    "rtsp -s [stream]          : Open [stream] print, stream support [live][vod][evod][talksink][rlive][qmuti] \n"
    "rtsp -l [level]           : Set log print level(Default level info, 1-open print, 2-debug, 4-info, 5-warn, "
    "6-error, 7-close print) \n"
    "rtsp -c                   : Dump rtsp config  \n"
    "rtsp -n [detail]          : Dump rtsp sessions, detail-1, dump detail url info \n"
    "rtsp -w [content] [direct]: Save stream file, content[cam/realmonitor?...] direct[/home]\n"
    "rtsp -b [choice]\t\t  : Begin or end save stream file, 1---begin, other---end\n"
    "rtsp -f [arg]             : eg: rtsp -f open:  opend fstat debug \n"
    "                                rtsp -f close: close fstat debug \n"
    "                                rtsp -f /home: directory[/home] will create a file to write fstat, "
    "directory[//] will close to write \n"
    "                                rtsp -f 20 20 40 40 50 60: set the threshold of fstat \n"
    "rtsp -u [config] \t\t  : Set RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1)\n";

// Each option as typed, what it prints and what it changes.
TEST(RtspConsole, EveryOptionPrintsAndChangesWhatItShould)
{
    CTelnet telnet(prompt);
    ASSERT_TRUE(telnet.connected);
    const std::string longName(70, 'u');
    struct Case {
        std::string line;
        // The whole output; null: not compared.
        const char* output;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"rtsp", usageText, [] {}},
        {"rtsp 5", usageText, [] {}},
        {"rtsp -x", "", [] {}},
        {"rtsp -v", "", [] {}},
        // A strategy out of range is refused but the settings still go to the sessions.
        {"rtsp -u 2", " RtspSvrConfigUdpSendStrategy error config = 2 (config must be 0 or 1) \n",
         [] {
             EXPECT_EQ(0, currentRtspSvrSessionConfig().RtspSvrConfigUdpSendStrategy);
             EXPECT_EQ(4242, currentRtspSvrSessionConfig().RtspSvrConfigTcpSndBufLen);
         }},
        {"rtsp -u 1", " RtspSvrConfigUdpSendStrategy config StrategyUniform  config = 1 \n",
         [] { EXPECT_EQ(1, currentRtspSvrSessionConfig().RtspSvrConfigUdpSendStrategy); }},
        {"rtsp -u x", " RtspSvrConfigUdpSendStrategy config StrategyNone  config = 0 \n",
         [] { EXPECT_EQ(0, currentRtspSvrSessionConfig().RtspSvrConfigUdpSendStrategy); }},
        {"rtsp -u", "", [] { EXPECT_EQ(0, currentRtspSvrSessionConfig().RtspSvrConfigUdpSendStrategy); }},
        {"rtsp -s live", "stream = live \n", [] { EXPECT_EQ("LocalLiveStreamSource", debugUnitFilter()); }},
        {"rtsp -s lives", "stream = lives \n", [] { EXPECT_EQ("LocalLiveStreamSource", debugUnitFilter()); }},
        {"rtsp -s qmuti", "stream = qmuti \n", [] { EXPECT_EQ("QuickMulticast", debugUnitFilter()); }},
        {"rtsp -s", "close stream print. \n", [] { EXPECT_EQ("", debugUnitFilter()); }},
        {"rtsp -p SessionEventHandle Orvik::StreamApp::CSessionEventHandler::handleEvent",
         "__FUNCTION__=Orvik::StreamApp::CRtspServiceLoader::onConsole, argc=3, \n"
         "Debugfile=SessionEventHandle \n"
         "Debugproc=Orvik::StreamApp::CSessionEventHandler::handleEvent \n"
         "Debugfile=SessionEventHandle, Debugproc=Orvik::StreamApp::CSessionEventHandler::handleEvent \n",
         [] {
             EXPECT_EQ("SessionEventHandle", debugUnitFilter());
             EXPECT_EQ("Orvik::StreamApp::CSessionEventHandler::handleEvent", debugFunctionFilter());
         }},
        // At most 63 characters are kept; a missing argument clears its filter.
        {"rtsp -p " + longName + " f", nullptr,
         [&] {
             EXPECT_EQ(longName.substr(0, 63), debugUnitFilter());
             EXPECT_EQ("f", debugFunctionFilter());
         }},
        {"rtsp -p", nullptr,
         [] {
             EXPECT_EQ("", debugUnitFilter());
             EXPECT_EQ("", debugFunctionFilter());
         }},
        {"rtsp -f open", "", [] { EXPECT_TRUE(StreamSvr::CFrameState::isEnabled()); }},
        {"rtsp -f close", "", [] { EXPECT_FALSE(StreamSvr::CFrameState::isEnabled()); }},
        {"rtsp -l 5", "loglevel = 5. \n", [] {}},
        {"rtsp -l 4", "loglevel = 4. \n", [] {}},
    };
    // A setting the server keeps without handing it to the sessions at once.
    int bufferLength = 4242;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigTcpSndBufLen, &bufferLength));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string output = telnet.run(c.line);
        if (c.output != nullptr) {
            EXPECT_EQ(c.output, output);
        }
        c.check();
    }
}

// "-l": the level the stream log printer passes and its console output.
TEST(RtspConsole, LogLevelAndConsoleOutput)
{
    CTelnet telnet(prompt);
    ASSERT_TRUE(telnet.connected);
    {
        TestLog::CLogLines lines;
        EXPECT_EQ("loglevel = 5. \n", telnet.run("rtsp -l 5"));
        TEST_LOG(Info, "info at level five\n");
        TEST_LOG(Warn, "warning at level five\n");
        EXPECT_TRUE(lines.holding("info at level five").empty());
        EXPECT_EQ(1u, lines.holding("warning at level five").size());
        EXPECT_EQ("loglevel = 4. \n", telnet.run("rtsp -l 4"));
    }
    std::string closed = standardOutputOf([&] {
        EXPECT_EQ("close console print \n", telnet.run("rtsp -l 9"));
        TEST_LOG(Warn, "printed while closed\n");
    });
    EXPECT_EQ(std::string::npos, closed.find("printed while closed")) << closed;
    std::string opened = standardOutputOf([&] {
        EXPECT_EQ("open console print \n", telnet.run("rtsp -l 1"));
        TEST_LOG(Warn, "printed once open\n");
    });
    EXPECT_NE(std::string::npos, opened.find("printed once open")) << opened;
    // The shell's output is the process's standard output as well.
    EXPECT_NE(std::string::npos, opened.find("open console print \n"));
}

// "-f" thresholds: seven values, the ones given above 0 as typed, the rest "0".
TEST(RtspConsole, FrameStatisticsThresholds)
{
    CTelnet telnet(prompt);
    ASSERT_TRUE(telnet.connected);
    struct Case {
        const char* line;
        const char* thresholds;
    };
    const Case cases[] = {
        {"rtsp -f 20 20 40", "20|20|40|0|0|0|0"},
        {"rtsp -f 20 -5 x 40 50 60 70", "20|0|0|40|50|60|70"},
        {"rtsp -f 1 2 3 4 5 6 7 8", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TestLog::CLogLines lines;
        EXPECT_EQ("", telnet.run(c.line));
        std::vector<std::string> found = lines.holding("fstatWarning: ");
        if (c.thresholds == nullptr) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(1u, found.size());
        EXPECT_NE(std::string::npos, found[0].find(std::string("fstatWarning: ") + c.thresholds + " ")) << found[0];
    }
    TestLog::CLogLines lines;
    telnet.run("rtsp -f 0");
    EXPECT_EQ(1u, lines.holding("fstatWarning: 0|0|0|0|0|0|0").size());
}

// The lost-frame setting switches the media layer; while it is on the
// console's "-f close" leaves the switch alone.
TEST(RtspConsole, TheLostFrameSettingSwitchesTheMediaLayer)
{
    CTelnet telnet(prompt);
    ASSERT_TRUE(telnet.connected);
    uint8_t on = 1;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigHandleLostFrame, &on));
    EXPECT_TRUE(StreamSvr::CFrameState::isEnabled());
    telnet.run("rtsp -f close");
    EXPECT_TRUE(StreamSvr::CFrameState::isEnabled());
    uint8_t off = 0;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigHandleLostFrame, &off));
    EXPECT_FALSE(StreamSvr::CFrameState::isEnabled());
    telnet.run("rtsp -f open");
    EXPECT_TRUE(StreamSvr::CFrameState::isEnabled());
    telnet.run("rtsp -f close");
    EXPECT_FALSE(StreamSvr::CFrameState::isEnabled());
}

// "-c" dumps the settings in their order and never the stored key.
TEST(RtspConsole, ConfigDumpHidesTheKey)
{
    CTelnet telnet(prompt);
    ASSERT_TRUE(telnet.connected);
    StreamEncryptConfig encrypt;
    const char key[] = "Kq7ZpT2vYx9LmN4w";
    memcpy(encrypt.psk, key, sizeof(key) - 1);
    encrypt.pskLen = sizeof(key) - 1;
    encrypt.keyExchangeType = 1;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigKQMTEncrypt, &encrypt));
    std::string output = telnet.run("rtsp -c");
    EXPECT_EQ(std::string::npos, output.find(key)) << output;
    EXPECT_EQ(std::string::npos, output.find("Kq7Z")) << output;
    EXPECT_NE(std::string::npos, output.find("pskLen:16")) << output;
    const char* const order[] = {
        "RtspSvrConfigStartChannel: ",
        "RtspSvrConfigKQMTEncrypt",
        "RtspSvrConfigNeedRtcp     : 1 \n",
        "RtspSvrConfigTcpSndBufLen : ",
        "RtspSvrConfigTcpRcvBufLen : ",
        "RtspSvrConfigRtspAuthType        (None-0, Basic-1, Digest-2, Alter-3) : 0 \n",
        "RtspSvrConfigRtspOverHttpAuthType(None-0, Basic-1, Digest-2, Alter-3) : 0 \n",
        "RtspSvrConfigOnvifAuthType       (None-0, Basic-1, Digest-2, Alter-3) : 0 \n",
        "RtspSvrConfigRtspMsgProc   : empty(1) \n",
        "RtspSvrConfigRtspMsgPreProc: empty(1) \n",
        "RtspSvrConfigExtUrlMapProc : empty(1) \n",
        "RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1): ",
        "RtspSvrConfigOnvifPlaybackSdpProc: ",
        "RtspSvrConfigPlaybackBlock(NotUsed-0, Used-1):  0 \n",
        "RtspSvrConfigHandleLostFrame:   0 \n",
        "RtspSvrConfigOnvifRecvInterval: ",
        "RtspSvrConfigSubcribeRtspState: ",
        "RtspSvrConfigChannelAuth         (Close-0, Unclose-else)    : 0 \n",
        "RtspSvrConfigAuthHookProc : ",
        "m_time_zone               : 13 \n",
        "maxConns                  : ",
        "authCreateProc            : empty(1) \n",
        "keepAliveTimeout          : ",
        "RtspSvrConfigSendKeepAliveEnable  : ",
        "mtu          \t\t\t  : 1460 \n",
        "streamsendstrategy_cfg:\t\t\n \t\t\toptionStrategy            :\t",
        "mediaflow,      streamtype:",
        "RtspSvrConfigUrlMapProc   : empty(0) \n",
        "RtspSvrConfigSrcTypeProc  : empty(1) \n",
        "RtspSvrConfigUrlParserProc: empty(1) \n",
        "sndbuf_len[0]:",
    };
    size_t at = 0;
    for (const char* text : order) {
        size_t found = output.find(text, at);
        ASSERT_NE(std::string::npos, found) << text << "\n" << output;
        at = found;
    }
    app().setConfig(RtspSvrConfigKQMTEncrypt, &(encrypt = StreamEncryptConfig()));
}

// The .vav files of a folder.
std::vector<std::string> dumpsIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    for (dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vav") == 0) {
            names.push_back(folder + "/" + name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return names;
}

off_t sizeOf(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Whether a descriptor of this process names the file.
bool openHere(const std::string& path)
{
    DIR* dir = opendir("/proc/self/fd");
    bool found = false;
    for (dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr && !found; entry = readdir(dir)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        found = n > 0 && std::string(target, static_cast<size_t>(n)) == path;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return found;
}

struct ReadBack {
    int video = 0;
    int audio = 0;
    int64_t frameBytes = 0;
};

// The frames our stream parser reads from a file of VXAV frames.
ReadBack readFrames(const std::string& path)
{
    ReadBack result;
    std::string bytes = Orvik::Test::readFile(path);
    SP_HANDLE parser = SP_CreateStreamParserByType(StreamParser::SP_STREAM_VXAV, 0);
    EXPECT_GT(parser, 0);
    auto drain = [&] {
        StreamParser::SP_FRAME_INFO frame;
        while (SP_GetOneFrame(parser, &frame) == 0) {
            result.video += frame.frame_type == StreamParser::SP_FRAME_VIDEO ? 1 : 0;
            result.audio += frame.frame_type == StreamParser::SP_FRAME_AUDIO ? 1 : 0;
            result.frameBytes += frame.frame_length;
        }
    };
    for (size_t at = 0; at < bytes.size(); at += 65536) {
        SP_ParseData(parser, reinterpret_cast<uint8_t*>(&bytes[at]),
                     static_cast<int32_t>(std::min<size_t>(65536, bytes.size() - at)));
        drain();
    }
    SP_ParseEnd(parser);
    drain();
    SP_Close(parser);
    return result;
}

// "-n" lists the sessions of running ffmpeg clients without the
// credentials of their URLs; "-w" and "-b" copy the stream they play into
// new files of ours that our parser reads frame by frame.
// The session-state print shows while the filters select its unit and
// function, and only then.
TEST(RtspConsole, SessionStatePrintFollowsThePrintFilters)
{
    CTelnet telnet(prompt);
    ASSERT_TRUE(telnet.connected);
    struct Case {
        const char* line;
        bool shown;
    };
    // Request states of live URLs are reported to the host.
    int subscribed = 2;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigSubcribeRtspState, &subscribed));
    const Case cases[] = {
        {"rtsp -p SessionEventHandle", true},
        {"rtsp -p Server Orvik::StreamApp::CSessionEventHandler::handleEvent", true},
        {"rtsp -p SessionEventHandle Orvik::StreamApp::CSessionEventHandler::other", false},
        {"rtsp -s live", false},
        {"rtsp -p", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        telnet.run(c.line);
        std::string out = standardOutputOf([] {
            Orvik::Test::commandOutput("timeout 60 ffprobe -v error -rtsp_transport tcp '" + url() + "' 2>&1");
        });
        EXPECT_EQ(c.shown, out.find("RtspSessionState: ") != std::string::npos) << out;
        if (c.shown) {
            EXPECT_NE(std::string::npos, out.find("\"Url\" : \"cam/realmonitor?channel=1&subtype=0\"")) << out;
        }
    }
    telnet.run("rtsp -p");
    subscribed = 0;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigSubcribeRtspState, &subscribed));
}

TEST(RtspConsole, SessionsAndStreamCopiesOfRunningClients)
{
    CTelnet telnet(prompt);
    ASSERT_TRUE(telnet.connected);
    Orvik::Test::CTempDir dir("consoledump");
    std::string folder = dir.path("dumps");
    EXPECT_EQ("", telnet.run(std::string("rtsp -w ") + streamPath + " " + folder));
    EXPECT_EQ("", telnet.run("rtsp -b 1"));
    const std::string secret = "YWRtaW46c2VjcmV0";
    std::vector<std::unique_ptr<StreamSvr::Rig::CChildProcess>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back(new StreamSvr::Rig::CChildProcess(
            {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
             url(std::string(streamPath) + "&authbasic=" + secret), "-c", "copy", "-f", "null", "-"},
            dir.path("out" + std::to_string(i)), dir.path("err" + std::to_string(i))));
        ASSERT_TRUE(clients.back()->started());
    }
    // A client that names its user and password in the URL.
    int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(loader().listeningPort()));
    ASSERT_EQ(0, ::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    std::string describe = "DESCRIBE rtsp://admin:Pw9secret@127.0.0.1:" + std::to_string(loader().listeningPort()) + "/"
        + streamPath + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: rawclient\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(describe.size()), ::send(raw, describe.data(), describe.size(), MSG_NOSIGNAL));
    // A session is listed from its connection on; its URL and agent once
    // its first request is read.
    const std::vector<std::string> expected = {"dumpsessions session count:3 end",
        "session[1]: remoteIp[127.0.0.1], urltype[", "session[2]: remoteIp[127.0.0.1], urltype[",
        "session[3]: url[", "cam/realmonitor?channel=1&subtype=0", "Lavf", "agent[rawclient]"};
    std::string listing;
    ASSERT_TRUE(eventually(
        [&] {
            listing = telnet.run("rtsp -n 1");
            return std::all_of(expected.begin(), expected.end(),
                [&](const std::string& text) { return listing.find(text) != std::string::npos; });
        },
        60000))
        << listing << Orvik::Test::readFile(dir.path("err0"));
    EXPECT_EQ(std::string::npos, listing.find(secret)) << listing;
    EXPECT_EQ(std::string::npos, listing.find("Pw9secret")) << listing;
    ::close(raw);
    ASSERT_TRUE(eventually(
        [&] { return telnet.run("rtsp -n").find("session count:2 end") != std::string::npos; }, 60000));
    std::string brief = telnet.run("rtsp -n");
    EXPECT_NE(std::string::npos, brief.find("dumpsessions session count:2 end")) << brief;
    EXPECT_EQ(std::string::npos, brief.find("url[")) << brief;

    // Two clients of one stream share one source: one copy.
    // Copied while it plays: enough of both kinds of frame, however slowly
    // the source's sound comes on a busy machine.
    ASSERT_TRUE(eventually(
        [&] {
            if (dumpsIn(folder).size() != 1) {
                return false;
            }
            ReadBack copied = readFrames(dumpsIn(folder)[0]);
            return copied.video > 25 && copied.audio > 25;
        },
        120000))
        << [&] {
               std::string seen;
               for (const std::string& name : dumpsIn(folder)) {
                   seen += name + ": " + std::to_string(sizeOf(name)) + " bytes\n";
               }
               for (size_t i = 0; i < clients.size(); ++i) {
                   seen += "client " + std::to_string(i) + ": " + Orvik::Test::readFile(dir.path("err" + std::to_string(i))) + "\n";
               }
               return seen;
           }();
    EXPECT_EQ("", telnet.run("rtsp -b 0"));
    std::string dump = dumpsIn(folder)[0];
    // Closed at the next frame after the end.
    ASSERT_TRUE(eventually([&] { return !openHere(dump); }, 60000));
    struct stat info;
    ASSERT_EQ(0, stat(dump.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    ReadBack frames = readFrames(dump);
    EXPECT_GT(frames.video, 25);
    EXPECT_GT(frames.audio, 25);
    // Every byte of the copy belongs to a whole frame.
    EXPECT_EQ(static_cast<int64_t>(info.st_size), frames.frameBytes);

    // Refused arguments leave the copies off.
    TestLog::CLogLines lines;
    EXPECT_EQ("", telnet.run("rtsp -w onlyone"));
    EXPECT_EQ(1u, lines.holding("Args error").size());
    for (auto& client : clients) {
        client->stop(SIGTERM);
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
