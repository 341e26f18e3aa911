// Requests built here against real peers: tshark's RTSP dissector decodes
// every request text of the table, and whole sessions from OPTIONS to
// TEARDOWN run over a plain socket against the rig's GStreamer server and
// VLC's RTSP output, every answer read back by the response reader.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamapp/authcenter/RtspClientAuth.h"
#include "streamapp/rtsp/RtspReqParser.h"
#include "streamapp/rtsp/RtspRspParser.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/RequestTexts.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik::StreamApp;
using namespace Orvik::StreamSvr;
using Orvik::Test::eventually;
using ReplyTest::CReplyServer;
using ReplyTest::listenLoopback;

namespace {

// Returns a connected descriptor that the caller must close, or -1 once a failed connect has
// closed its own socket. Nothing needs closing after a -1.
int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One RTSP connection over a plain socket: requests out, the next message
// in, interleaved packets passed over (a server may send media before it
// answers PLAY).
class CRtspConnection {
public:
    explicit CRtspConnection(int port)
        : m_fd(connectLoopback(port))
    {
    }
    ~CRtspConnection()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // The destructor closes m_fd, so a copied connection would close the same descriptor twice.
    CRtspConnection(const CRtspConnection&) = delete;
    CRtspConnection& operator=(const CRtspConnection&) = delete;

    bool connected() const { return m_fd >= 0; }

    // The answer to the request as preParse took it, empty on failure.
    std::string exchange(const char* request, RtspMsgInfo& info)
    {
        size_t length = strlen(request);
        // A short send counts as failure, since the peer would then hold only part of a request.
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE that would end the test process.
        if (send(m_fd, request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
            return std::string();
        }
        // Each pass drops the complete interleaved packets at the front, then tries to parse a
        // message, and reads from the socket only when neither yields a result. Bytes left over
        // from the previous exchange are therefore looked at before any waiting.
        for (;;) {
            while (m_pending.size() >= 4 && m_pending[0] == '$') {
                // An interleaved packet is '$', a channel byte and a big-endian 16-bit length,
                // then the payload. Length bytes 0x05 0x78 mean 1400, so 1404 bytes are dropped.
                // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into a
                // wrong length.
                size_t packet = 4 + (static_cast<uint8_t>(m_pending[2]) << 8 | static_cast<uint8_t>(m_pending[3]));
                if (m_pending.size() < packet) {
                    // The packet is still partial. It stays at the front, the '$' test below skips
                    // the parser, and the next receive adds to it. Fewer than four bytes starting
                    // with '$' take the same way.
                    break;
                }
                m_pending.erase(0, packet);
            }
            if (!m_pending.empty() && m_pending[0] != '$') {
                int result = m_parser.preParse(m_pending.data(), static_cast<int>(m_pending.size()), info);
                if (result == CRtspParser::parseResponse) {
                    // Only totalLength bytes leave the buffer. Whatever arrived behind the answer,
                    // such as the first media packets after PLAY, stays for the next exchange.
                    std::string message = m_pending.substr(0, info.totalLength);
                    m_pending.erase(0, info.totalLength);
                    return message;
                }
                // An incomplete message asks for more bytes; any other result that is not a
                // response ends the exchange with an empty answer.
                if (result != CRtspParser::parseIncomplete) {
                    return std::string();
                }
            }
            if (!receive()) {
                return std::string();
            }
        }
    }

private:
    bool receive()
    {
        struct pollfd ready = { m_fd, POLLIN, 0 };
        char buffer[65536];
        ssize_t got = 0;
        // The ten seconds limit one wait, not the whole exchange, so a peer that keeps sending
        // media extends it. A time-out, a poll error, a closed connection and a recv error all
        // come back as false.
        if (poll(&ready, 1, 10000) != 1 || (got = recv(m_fd, buffer, sizeof(buffer), 0)) <= 0) {
            return false;
        }
        m_pending.append(buffer, static_cast<size_t>(got));
        return true;
    }

    int m_fd;
    // Received bytes not yet consumed. They outlive a single exchange because one recv may hold
    // the end of one message and the start of the next.
    std::string m_pending;
    CRtspParser m_parser;
};

// The a=control of each media of a description, in media order.
std::vector<std::string> mediaControls(const std::string& sdp)
{
    std::vector<std::string> controls;
    std::istringstream lines(sdp);
    std::string line;
    while (std::getline(lines, line)) {
        // getline removes only the newline, so the carriage return of a CRLF line would otherwise
        // end up in the control value.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("m=", 0) == 0) {
            // An entry is added for the media line itself, so a media without a control keeps an
            // empty string and the later ones keep their index. A session-level control such as
            // "a=control:*" comes before the first media line, while the list is still empty, and
            // is passed over.
            controls.emplace_back();
        } else if (line.rfind("a=control:", 0) == 0 && !controls.empty()) {
            controls.back() = line.substr(strlen("a=control:"));
        }
    }
    return controls;
}

// What a peer does with a session: its transports and what it answers.
struct Session {
    int mode = TransportInfo::tcpInterleaved;
    // UDP: the first of the client's port pairs.
    int firstClientPort = 0;
    // What its OPTIONS answer names in Public.
    std::vector<RtspMethod> methods;
};

// OPTIONS to TEARDOWN with requests built here; every answer is read into
// the record, which is handed back for the peer's own checks.
void runSession(int port, const std::string& url, const Session& session, RtspInfo& info)
{
    CRtspConnection connection(port);
    // ASSERT macros return from the enclosing function, which must be void, so the results go out
    // through info. They end runSession only; the calling test goes on to its own checks.
    ASSERT_TRUE(connection.connected());
    CRtspReqParser builder;
    info.url = url;
    info.userAgent = "RtspPeersTest";
    info.useContentBase = 1;
    uint32_t cseq = 1;
    RtspMsgInfo reply;
    // Runs one step: builds the request from info, sends it, checks status and CSeq, and reads the
    // answer back into the same info, so that the next request is built from what the earlier
    // answers left there. CSeq runs 1 for OPTIONS, 2 for DESCRIBE, 3 and 4 for the two SETUPs, 5
    // for PLAY and 6 for TEARDOWN. The checks are EXPECTs because ASSERT cannot be used in a
    // lambda that returns a value.
    auto exchange = [&](int method) {
        std::unique_ptr<char[]> request = builder.getRequest(method, cseq, &info);
        EXPECT_NE(request, nullptr) << rtspMethodName(method);
        std::string answer = request ? connection.exchange(request.get(), reply) : std::string();
        EXPECT_EQ(reply.status, 200u) << request.get() << answer;
        EXPECT_EQ(reply.cseq, cseq);
        EXPECT_EQ(builder.parseResponse(method, cseq, answer.c_str(), &info), 0) << answer;
        ++cseq;
        return answer;
    };

    exchange(rtspOptions);
    EXPECT_EQ(info.optionsReply.methods, session.methods);

    exchange(rtspDescribe);
    EXPECT_EQ(info.describeReply.contentType, "application/sdp");
    EXPECT_EQ(info.describeReply.body.rfind("v=0", 0), 0u);
    std::vector<std::string> controls = mediaControls(info.describeReply.body);
    // One control for the video and one for the audio of the clip. The loop and the RTP-Info check
    // below count on exactly two.
    ASSERT_EQ(controls.size(), 2u) << info.describeReply.body;

    for (size_t media = 0; media < controls.size(); ++media) {
        RtspSetupInfo setup;
        setup.mediaIndex = static_cast<int32_t>(media);
        setup.control = controls[media];
        setup.transport.transMode = session.mode;
        setup.transport.packetType = 2;
        // Over TCP the port fields carry interleaved channel numbers, starting at 0: media 0 gets
        // 0-1 and media 1 gets 2-3. Over UDP with a first port of 5000 the pairs are 5000-5001 and
        // 5002-5003.
        uint32_t first = session.mode == TransportInfo::udpUnicast ? session.firstClientPort : 0;
        setup.transport.clientPort[0] = first + 2 * static_cast<uint32_t>(media);
        setup.transport.clientPort[1] = setup.transport.clientPort[0] + 1;
        // The setup has to be in info before the exchange, as getRequest receives nothing else
        // that describes the media.
        info.setups.push_back(setup);
        exchange(rtspSetup);
        // Stops here if the answer added no entry, since the next line indexes it.
        ASSERT_EQ(info.setupReplies.size(), media + 1);
        const TransportInfo& answered = info.setupReplies[media].transport;
        EXPECT_EQ(answered.transMode, session.mode);
        EXPECT_EQ(answered.clientPort[0], setup.transport.clientPort[0]);
        EXPECT_EQ(answered.clientPort[1], setup.transport.clientPort[1]);
        if (session.mode == TransportInfo::udpUnicast) {
            EXPECT_GT(answered.serverPort[0], 0u);
            EXPECT_EQ(answered.serverPort[1], answered.serverPort[0] + 1);
            EXPECT_EQ(answered.source, "127.0.0.1");
        } else {
            // For interleaved transport the answered channels are read from serverPort as well,
            // and must be the ones asked for.
            EXPECT_EQ(answered.serverPort[0], setup.transport.clientPort[0]);
        }
        EXPECT_NE(answered.ssrc, 0u);
        EXPECT_FALSE(info.session.empty());
    }

    info.play.range.kind = RangeInfo::npt;
    info.play.range.nptStart = 0;
    exchange(rtspPlay);
    ASSERT_EQ(info.playReply.rtpInfo.size(), controls.size());
    std::vector<int> indexes;
    for (const RtpInfoEntry& entry : info.playReply.rtpInfo) {
        indexes.push_back(entry.mediaIndex);
    }
    // The order of the RTP-Info entries is left to the peer. Sorting accepts 1, 0 as well as 0, 1,
    // while a repeated index such as 0, 0 still fails.
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, std::vector<int>({ 0, 1 }));

    exchange(rtspTeardown);
}

std::string rigClip()
{
    std::string clip = Rig::h264AacClip();
    // Makes the clip readable for other users, because VLC runs as nobody and not as the owner of
    // the file.
    chmod(clip.c_str(), 0644);
    return clip;
}

// The parameter is the transport mode, which goes unchanged into Session::mode.
class GStreamerSession : public testing::TestWithParam<int> { };

TEST_P(GStreamerSession, OptionsToTeardown)
{
    Rig::ServerOptions options;
    options.clip = rigClip();
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    Session session;
    session.mode = GetParam();
    // Two media use two ports each, so the session takes this port and the three after it.
    session.firstClientPort = Rig::freePort(SOCK_DGRAM, 4);
    // The lists are compared as vectors, so the order counts as well as the content.
    session.methods = { rtspOptions, rtspDescribe, rtspAnnounce, rtspSetup, rtspPlay, rtspRecord, rtspPause,
        rtspTeardown, rtspSetParameter, rtspGetParameter };
    RtspInfo info;
    runSession(server.port(), server.url(), session, info);
    // runSession stored the address without the slash, so this also shows that the address in the
    // record was replaced during the session.
    EXPECT_EQ(info.url, server.url() + "/");
    // Its Session header leaves the default time-out unsaid.
    EXPECT_EQ(info.timeout, 0u);
    EXPECT_EQ(info.playReply.range.kind, RangeInfo::npt);
    EXPECT_EQ(info.playReply.range.nptStart, 0);
    EXPECT_GT(info.playReply.range.nptEnd, 3.5);
    for (const RtpInfoEntry& entry : info.playReply.rtpInfo) {
        EXPECT_NE(entry.rtptime, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transports, GStreamerSession, testing::Values(TransportInfo::tcpInterleaved, TransportInfo::udpUnicast));

TEST(RtspPeers, VlcSessionOverUdp)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "VLC runs as the user nobody, which takes root";
    }
    Rig::CVlcServer vlc(rigClip());
    ASSERT_TRUE(vlc.start(2));
    const std::string& url = vlc.url();
    Session session;
    session.mode = TransportInfo::udpUnicast;
    session.firstClientPort = Rig::freePort(SOCK_DGRAM, 4);
    session.methods = { rtspDescribe, rtspSetup, rtspPlay, rtspPause, rtspTeardown, rtspGetParameter };
    RtspInfo info;
    runSession(vlc.port(), url, session, info);
    EXPECT_EQ(info.url, url);
    EXPECT_EQ(info.timeout, 60u);
    // Its controls are absolute URLs, used as they stand.
    ASSERT_EQ(info.setups.size(), 2u);
    EXPECT_EQ(info.setups[1].control, url + "/trackID=1");
}

// The GStreamer server asks for Basic, then Digest authentication: after its
// 401 a DESCRIBE with our value is answered 200, one made with a wrong
// password 401.
class GStreamerAuth : public testing::TestWithParam<bool> { };

// The first DESCRIBE carries no credentials and fetches the challenge. The later ones answer that
// same challenge on the same connection.
TEST_P(GStreamerAuth, DescribeWithOurValue)
{
    bool digest = GetParam();
    Rig::ServerOptions options;
    options.clip = rigClip();
    (digest ? options.digest : options.basic) = "admin:Se cret";
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();

    CRtspConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    CRtspReqParser builder;
    RtspInfo info;
    info.url = server.url();
    uint32_t cseq = 1;
    RtspMsgInfo reply;
    // Builds from the shared info, so a header placed in info.describe goes out with the next
    // call. CSeq grows with each call.
    auto describe = [&] {
        std::unique_ptr<char[]> request = builder.getRequest(rtspDescribe, cseq++, &info);
        return request ? connection.exchange(request.get(), reply) : std::string();
    };
    std::string answer = describe();
    ASSERT_EQ(reply.status, 401u) << answer;
    Orvik::NetFramework::StrParser reader(answer.c_str());
    char challenge[1024];
    ASSERT_GT(CRtspParser::getHeaderValue(reader, "WWW-Authenticate:", challenge, sizeof(challenge)), 0) << answer;

    // The right password comes again after the wrong one to show that a refusal does not keep the
    // connection from being accepted afterwards.
    for (const char* password : { "Se cret", "wrong", "Se cret" }) {
        SCOPED_TRACE(password);
        // A new object for each password, so nothing computed for the previous one carries over.
        CRtspClientAuth auth;
        auth.setUserInfo("admin", password);
        auth.setWwwAuthenticate(challenge);
        auth.setMethod(rtspDescribe);
        auth.setUri(info.url);
        std::string value;
        ASSERT_TRUE(auth.GetAuthorization(value));
        EXPECT_EQ(value.rfind(digest ? "Digest " : "Basic ", 0), 0u) << value;
        // Assigned, not appended, so the request holds one Authorization header and not those of
        // earlier rounds too.
        info.describe.extraHeaders = { { "Authorization", value, 'r' } };
        answer = describe();
        EXPECT_EQ(reply.status, std::string(password) == "wrong" ? 401u : 200u) << value << "\n" << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, GStreamerAuth, testing::Values(false, true));

// Accepts connections on a free port and reads them to their end, so that
// tshark sees whole requests go to it.
class CSink {
public:
    CSink()
        : m_fd(listenLoopback(m_port))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~CSink()
    {
        // The order matters: the flag lets run() leave its loop, join waits for that, and only
        // then is the listening socket closed, so the thread never polls a closed descriptor.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    CSink(const CSink&) = delete;
    CSink& operator=(const CSink&) = delete;

    int port() const { return m_port; }

private:
    void run()
    {
        while (!m_stop) {
            struct pollfd ready = { m_fd, POLLIN, 0 };
            // The 50 ms limit is what lets the loop notice m_stop when nobody connects.
            if (poll(&ready, 1, 50) != 1) {
                continue;
            }
            int client = accept(m_fd, nullptr, nullptr);
            char buffer[4096];
            // Serves one connection at a time and discards its bytes until the client closes or
            // recv fails. A failed accept gives -1 and skips both the reading and the close.
            while (client >= 0 && recv(client, buffer, sizeof(buffer), 0) > 0) { }
            if (client >= 0) {
                close(client);
            }
        }
    }

    // Must stay declared before m_fd. Members are initialised in declaration order, and
    // listenLoopback fills in the port while m_fd is being initialised; the other way round, this
    // 0 would overwrite it.
    int m_port = 0;
    int m_fd;
    // Written by the destroying thread and read by the sink's thread, hence atomic.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

TEST(RtspPeers, TsharkDecodesEveryRequestText)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the loopback capture takes root";
    }
    std::vector<RequestTest::RequestText> requests = RequestTest::requestTexts();
    CSink sink;
    // The capture needs the sink's port and must be running before the first request goes out, or
    // the count below would come up short.
    Rig::CLoopbackCapture capture(sink.port());
    ASSERT_TRUE(capture.start());
    // One connection per request: each one reaches the dissector as a segment of its own.
    for (const RequestTest::RequestText& request : requests) {
        RtspInfo info;
        info.url = "rtsp://127.0.0.1:8554/live";
        // Runs after the default address is set, so a table entry can replace it.
        request.setUp(info);
        CRtspReqParser builder;
        std::unique_ptr<char[]> text = builder.getRequest(request.method, 7, &info);
        ASSERT_NE(text, nullptr) << request.name;
        int fd = connectLoopback(sink.port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(send(fd, text.get(), strlen(text.get()), MSG_NOSIGNAL), static_cast<ssize_t>(strlen(text.get())));
        close(fd);
    }
    // The capture is finished before its counts are read, so that they cover all the requests
    // sent.
    capture.finish();
    EXPECT_EQ(capture.clientCounts().messages, static_cast<int>(requests.size()));
    EXPECT_EQ(capture.malformed(), 0);
}

} // namespace

namespace {

// A description ffmpeg writes for the rig's clip sent as RTP, with a control
// per media so that clients set them up as trackID=0 and trackID=1.
std::string clipDescription()
{
    Orvik::Test::CTempDir dir("sdp");
    std::string path = dir.path("clip.sdp");
    // Video goes to this port and audio to the one two above, which leaves the port after each
    // free for RTCP.
    int port = Rig::freePort(SOCK_DGRAM, 4);
    Orvik::Test::commandOutput("ffmpeg -v error -y -i " + rigClip() + " -map 0:v -c copy -t 0.2 -f rtp rtp://127.0.0.1:"
        + std::to_string(port) + " -map 0:a -c copy -t 0.2 -f rtp rtp://127.0.0.1:" + std::to_string(port + 2)
        + " -sdp_file " + path + " 2>&1");
    std::istringstream lines(Orvik::Test::readFile(path));
    std::string sdp;
    std::string line;
    int media = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        sdp += line + "\r\n";
        if (line.rfind("m=", 0) == 0) {
            // Numbers the media as they appear: the first media line is followed by trackID=0, the
            // second by trackID=1.
            sdp += "a=control:trackID=" + std::to_string(media++) + "\r\n";
        }
    }
    // Anything but two media gives an empty string, which the test refuses before it starts a
    // client.
    return media == 2 ? sdp : std::string();
}

struct ClientCase {
    const char* name;
    // A function rather than a finished list, because the address is known only once the reply
    // server of the test is listening.
    std::function<std::vector<std::string>(const std::string& url)> command;
    int mode;
};

class RealClients : public testing::TestWithParam<ClientCase> { };

// Each client runs OPTIONS to PLAY against replies built here; its SETUPs
// and PLAY read right, and tshark decodes every reply. (VLC as packaged here
// has no standard RTSP client: its RTSP access speaks the RealNetworks
// dialect, SETUP without DESCRIBE, so it is not among the clients.)
TEST_P(RealClients, ReadUpToPlay)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the loopback capture takes root";
    }
    const ClientCase& client = GetParam();
    std::string sdp = clipDescription();
    ASSERT_FALSE(sdp.empty());
    CReplyServer server(sdp);
    Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());
    {
        // The inner block ends the client before the server is stopped. Within it the process
        // object is destroyed before the directory that holds its output files.
        Orvik::Test::CTempDir dir("client");
        Rig::CChildProcess process(client.command(server.url()), dir.path("out"), dir.path("err"));
        ASSERT_TRUE(process.started());
        EXPECT_TRUE(eventually([&] { return server.played(); })) << Orvik::Test::readFile(dir.path("err"));
        // A moment for what the client sends right after PLAY.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Server and capture are both stopped before their records are read, so the checks below look
    // at finished data.
    server.stop();
    capture.finish();

    const RtspInfo& info = server.info();
    std::string requests;
    for (const std::string& request : server.requests()) {
        requests += request;
    }
    SCOPED_TRACE(requests);
    for (const auto& answer : server.answered()) {
        EXPECT_EQ(answer.second, 200) << rtspMethodName(answer.first);
    }
    EXPECT_EQ(info.url, server.url());
    ASSERT_EQ(info.setups.size(), 2u);
    ASSERT_EQ(info.setupReplies.size(), 2u);
    // Distinct SSRCs let a receiver tell the two streams apart.
    EXPECT_NE(info.setupReplies[0].transport.ssrc, info.setupReplies[1].transport.ssrc);
    EXPECT_FALSE(info.session.empty());
    for (size_t media = 0; media < 2; ++media) {
        const RtspSetupInfo& setup = info.setups[media];
        EXPECT_EQ(setup.mediaIndex, static_cast<int>(media));
        EXPECT_EQ(setup.transport.transMode, client.mode);
        if (client.mode == TransportInfo::tcpInterleaved) {
            // The pair the client asked for, as it wrote it.
            std::string pair
                = std::to_string(setup.transport.serverPort[0]) + "-" + std::to_string(setup.transport.serverPort[1]);
            // Compares the parsed numbers with the raw request text: channels 0 and 1 must appear
            // there as "interleaved=0-1".
            EXPECT_NE(requests.find("interleaved=" + pair), std::string::npos) << pair;
            EXPECT_EQ(setup.transport.serverPort[1], setup.transport.serverPort[0] + 1);
        } else {
            std::string pair = "client_port=" + std::to_string(setup.transport.clientPort[0]) + "-"
                + std::to_string(setup.transport.clientPort[1]);
            EXPECT_NE(requests.find(pair), std::string::npos) << pair;
            EXPECT_GT(setup.transport.clientPort[0], 0u);
        }
    }
    // Only the start is compared, since a client may add something to the address, such as a
    // trailing slash.
    EXPECT_EQ(info.play.url.rfind(server.url(), 0), 0u) << info.play.url;
    EXPECT_EQ(info.play.scale, 1.0);
    EXPECT_EQ(info.play.scaleIsScale, 0);
    EXPECT_EQ(info.play.range.kind, RangeInfo::npt);
    EXPECT_EQ(info.play.range.nptStart, 0);
    EXPECT_EQ(capture.serverCounts().messages, static_cast<int>(server.answered().size()));
    EXPECT_EQ(capture.malformed(), 0);
}

std::vector<std::string> ffmpeg(const std::string& url, const char* transport)
{
    // The null output reads the streams without writing a file.
    return { "/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport", transport, "-i", url, "-f", "null", "-" };
}

std::vector<std::string> gstreamer(const std::string& url, const char* protocols)
{
    // Each "s. ! fakesink" links one stream of the source, so the two of them take video and
    // audio.
    return { "/usr/bin/gst-launch-1.0", "-q", "rtspsrc", "location=" + url, std::string("protocols=") + protocols,
        "name=s", "s.", "!", "fakesink", "s.", "!", "fakesink" };
}

INSTANTIATE_TEST_SUITE_P(Clients, RealClients,
    testing::Values(ClientCase { "ffmpegTcp", [](const std::string& url) { return ffmpeg(url, "tcp"); },
                        TransportInfo::tcpInterleaved },
        ClientCase {
            "ffmpegUdp", [](const std::string& url) { return ffmpeg(url, "udp"); }, TransportInfo::udpUnicast },
        ClientCase { "gstreamerTcp", [](const std::string& url) { return gstreamer(url, "tcp"); },
            TransportInfo::tcpInterleaved },
        ClientCase {
            "gstreamerUdp", [](const std::string& url) { return gstreamer(url, "udp"); }, TransportInfo::udpUnicast }),
    [](const testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

// The items of a Digest or Basic value, quoted or not.
std::map<std::string, std::string> authorizationItems(const std::string& value)
{
    std::map<std::string, std::string> items;
    // Group 2 is the whole value and group 3 the text inside quotes. From realm="cam", nc=00000001
    // come cam through group 3 and 00000001 through group 2.
    std::regex item("([a-z]+)=(\"([^\"]*)\"|[^, ]*)");
    for (std::sregex_iterator at(value.begin(), value.end(), item), end; at != end; ++at) {
        // Testing whether group 3 took part, not whether it is empty, keeps a quoted empty value
        // from being returned with its quotes.
        items[(*at)[1]] = (*at)[3].matched ? (*at)[3].str() : (*at)[2].str();
    }
    return items;
}

// curl's OPTIONS to our server: its Basic value equals ours, and after the
// 401 its Digest response (MD5 and MD5-sess, qop auth) equals the one we compute
// with its cnonce.
TEST(RtspPeers, CurlAuthorizationEqualsOurs)
{
    struct Case {
        const char* option;
        const char* challenge;
    };
    const Case cases[] = {
        { "--basic", "Basic realm=\"cam\"" },
        { "--digest", "Digest realm=\"cam\", nonce=\"5f1e2d3c\", qop=\"auth\"" },
        { "--digest", "Digest realm=\"cam\", nonce=\"5f1e2d3c\", qop=\"auth\", algorithm=\"MD5-sess\"" },
        { "--digest", "Digest realm=\"cam\", nonce=\"5f1e2d3c\", opaque=\"0p\"" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        CReplyServer server("v=0\r\n", c.challenge);
        Orvik::Test::commandOutput(
            "curl -s --max-time 10 " + std::string(c.option) + " -u 'admin:Se cret' " + server.url() + " 2>&1");
        server.stop();
        // Basic goes with the first request, Digest after the 401.
        ASSERT_EQ(server.answered().size(), std::string(c.option) == "--basic" ? 1u : 2u);
        EXPECT_EQ(server.answered().back().second, 200);
        // The last request is the one that carries the credentials, in both the one-step and the
        // two-step case.
        Orvik::NetFramework::StrParser reader(server.requests().back().c_str());
        char header[1024];
        ASSERT_GT(CRtspParser::getHeaderValue(reader, "Authorization:", header, sizeof(header)), 0);
        std::string theirs = header;
        std::map<std::string, std::string> items = authorizationItems(theirs);

        CRtspClientAuth auth;
        auth.setUserInfo("admin", "Se cret");
        auth.setMethod(rtspOptions);
        // The digest covers the URI, so ours is computed over the one curl wrote. The cnonce is
        // taken over for the same reason: with a different one the responses could not match.
        auth.setUri(items["uri"]);
        auth.setCnonceSource([&] { return items["cnonce"]; });
        auth.setWwwAuthenticate(c.challenge);
        std::string ours;
        ASSERT_TRUE(auth.GetAuthorization(ours));
        // A Basic value depends only on user and password, so the whole strings can be compared.
        // Digest values are compared item by item, as the order and quoting of the items may
        // differ.
        if (auth.scheme() == CRtspClientAuth::schemeBasic) {
            EXPECT_EQ(ours, theirs);
            continue;
        }
        std::map<std::string, std::string> mine = authorizationItems(ours);
        EXPECT_EQ(mine["response"], items["response"]) << theirs << "\n" << ours;
        EXPECT_EQ(mine["nc"], items["nc"]);
        // An item missing on both sides reads as an empty string from both maps and compares
        // equal, so the same checks serve challenges with and without opaque or qop.
        EXPECT_EQ(mine["opaque"], items["opaque"]);
        EXPECT_EQ(mine["qop"], items["qop"]);
    }
}

} // namespace
