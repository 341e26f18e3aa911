#include "streamsvr/media/mediasession/MediaSession.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamsvr/media/data/DataSourceManager.h"
#include "streamsvr/media/mediasession/SessionTimer.h"
#include "streamsvr/protocol/RtcpParser.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/MediaSessionSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/SeparatorFeeder.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/TransportSupport.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"
#include "streamsvr/transport/mediaadapter/OnvifFilePlaybackMediaAdapter.h"

using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::Rig::interleaved;
using Orvik::StreamSvr::RtpTest::rtpPacket;
using Orvik::StreamSvr::SessionTest::bytesOf;
using Orvik::StreamSvr::SessionTest::CEventRecorder;
using Orvik::StreamSvr::SessionTest::CTestSource;
using Orvik::StreamSvr::SessionTest::frameOf;
using Orvik::StreamSvr::SessionTest::withSsrc;
using Orvik::Test::CStreamLogCapture;
using Orvik::Test::eventually;

namespace {

const uint32_t serverSsrc = 0xCAFEF00D;

std::string serverRtp(uint16_t sequence) { return withSsrc(rtpPacket("payload", sequence), serverSsrc); }

std::string rtcpOf(uint32_t ssrc, bool bye)
{
    CRtcpParser parser(ssrc);
    CRtcpParser::SenderInfo info = { 1, 100, 9000 };
    parser.setSenderInfo(&info);
    uint8_t buf[200];
    int size = sizeof(buf);
    uint8_t* built = bye ? parser.buildBye(buf, &size, "bye", 3) : parser.buildSenderReport(buf, &size);
    return built != nullptr ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(size)) : "";
}

uint32_t word(const std::string& bytes, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24
        | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16
        | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

// The RTCP compounds among interleaved records, by channel.
std::vector<std::string> recordsOn(const std::string& stream, int channel)
{
    std::vector<std::string> found;
    size_t at = 0;
    while (at + 4 <= stream.size() && stream[at] == '$') {
        size_t length = static_cast<uint8_t>(stream[at + 2]) << 8 | static_cast<uint8_t>(stream[at + 3]);
        if (static_cast<uint8_t>(stream[at + 1]) == channel) {
            found.push_back(stream.substr(at + 4, length));
        }
        at += 4 + length;
    }
    return found;
}

struct FrameLog {
    std::mutex lock;
    std::vector<std::string> frames;
    // While set, each call waits (holding the data sink's lock).
    std::atomic<bool> hold { false };
    void onFrame(int, CMediaFrame& frame)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            frames.push_back(bytesOf(frame));
        }
        while (hold) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    }
    CMediaSession::DataProc proc() { return CMediaSession::DataProc(&FrameLog::onFrame, this); }
};

MediaTrackConfig trackConfig(int index, int direction, int pktType)
{
    MediaTrackConfig config = {};
    config.mediaIndex = index;
    config.dataDirection = direction;
    config.rtpChannel = 2 * index;
    config.rtcpChannel = 2 * index + 1;
    config.pktType = pktType;
    config.packetSize = 1460;
    config.needRtcp = 1;
    return config;
}

PlayRequestInfo playAll()
{
    PlayRequestInfo request = {};
    request.mediaIndex = -1;
    request.speed = 1.0;
    return request;
}

// An interleaved channel on a socket pair whose peer end is the test's.
struct Line {
    Line()
    {
        channel = createTransportChannelInterleave();
        if (channel != nullptr && channel->setInterleaveChannelSock(pair.ours, true) == 0) {
            for (int id = 0; id < 4; ++id) {
                channel->addInterleaveChannel(id);
            }
        }
    }
    ~Line() { channel->destroy(); }
    // Receiving starts with the separator.
    void receive() { channel->setStreamSeparator(new CRtspSeparator, true); }
    void write(const std::string& bytes) const
    {
        ASSERT_EQ(::write(pair.peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    TransportTest::SocketPair pair;
    CTransportChannelInterleave* channel = nullptr;
};

void makeReceiver(CMediaSession* session, Line& line, FrameLog& received)
{
    ASSERT_EQ(session->setTransport(line.channel, nullptr), 0);
    MediaDataInfo info = {};
    info.flags = MediaDataInfo::flagReceiver;
    ASSERT_EQ(session->initDataInfo(&info), 0);
    MediaTrackConfig config = trackConfig(0, 1, transformatRtp);
    int out[2] = { -1, -1 };
    ASSERT_EQ(session->configMedia(&config, out), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    ASSERT_EQ(session->attachDataProc(transformatRtp, received.proc()), 0);
    PlayRequestInfo request = playAll();
    PlayResponseInfo response = {};
    ASSERT_EQ(session->playMedia(&request, &response), 0);
    line.receive();
}

// Two send tracks of the test's live source.
void makeSender(CMediaSession* session, Line& line, const char* id)
{
    ASSERT_EQ(session->setTransport(line.channel, nullptr), 0);
    MediaDataInfo info = {};
    info.flags = MediaDataInfo::flagSender;
    info.dataSourceType = CDataSource::typeLive;
    std::strcpy(info.sourceId, id);
    ASSERT_EQ(session->initDataInfo(&info), 0);
    for (int index : { 0, 1 }) {
        MediaTrackConfig config = trackConfig(index, 2, transformatRtp);
        int out[2] = { -1, -1 };
        ASSERT_EQ(session->configMedia(&config, out), 0);
        EXPECT_EQ(out[1], static_cast<int>(0x5000 + index));
    }
    PlayRequestInfo request = playAll();
    PlayResponseInfo response = {};
    ASSERT_EQ(session->playMedia(&request, &response), 0);
    EXPECT_EQ(response.trackInfo[0].ssrc, 0x5000u);
    EXPECT_EQ(response.trackInfo[1].trackId, 1);
    EXPECT_EQ(response.trackInfo[2].trackId, -1);
    EXPECT_EQ(response.rangeInfo.npt.end, -1.0);
}

// One session over one line; the test is the peer.
class MediaSessionRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetTest::startReactor();
        CMediaSession::setRtcpPeriod(1);
        CDataSource::setCreator(CDataSource::typeLive, &CTestSource::make);
        session = CMediaSession::create(&observer);
    }
    void TearDown() override
    {
        // The channel stops delivering before the session goes.
        line.channel->stop();
        if (session != nullptr) {
            CMediaSession::destroy(session);
        }
        CMediaSession::setRtcpPeriod(5);
        CDataSource::setCreator(CDataSource::typeLive, nullptr);
    }
    void makeReceiver() { ::makeReceiver(session, line, received); }
    void makeSender(const char* id) { ::makeSender(session, line, id); }
    void write(const std::string& bytes) { line.write(bytes); }

    Line line;
    TransportTest::SocketPair& pair = line.pair;
    CEventRecorder observer;
    CMediaSession* session = nullptr;
    FrameLog received;
};

} // namespace

TEST_F(MediaSessionRig, RefusedArguments)
{
    CStreamLogCapture log;
    for (int index : { 8, -1 }) {
        MediaTrackConfig config = trackConfig(0, 1, transformatRtp);
        config.mediaIndex = index;
        int out[2];
        EXPECT_EQ(session->configMedia(&config, out), -1);
    }
    EXPECT_TRUE(log.contains("config info invalid for session("));
    EXPECT_EQ(session->attachDataProc(transformatRtp, received.proc()), -1);
    EXPECT_TRUE(log.contains("invalid state when just as sender, no data sink."));
    int index = -2;
    EXPECT_EQ(session->stopMedia(&index), -1);
    EXPECT_EQ(session->setOption(2, &index, 4), -1);
    EXPECT_EQ(session->setMediaAdapter(nullptr), -1);
    EXPECT_EQ(session->setTransport(nullptr, nullptr), -1);
    // A receive track without a data sink (no receiver flag given).
    MediaTrackConfig config = trackConfig(0, 1, transformatRtp);
    int out[2];
    EXPECT_EQ(session->configMedia(&config, out), -1);
    // A send track without a data source.
    config = trackConfig(1, 2, transformatRtp);
    EXPECT_EQ(session->configMedia(&config, out), -1);
    EXPECT_TRUE(log.contains("set packet attr failed."));
}

TEST_F(MediaSessionRig, ReceivedPacketsReachTheDataProcedureAndLeaksAreLogged)
{
    CStreamLogCapture log;
    makeReceiver();
    EXPECT_TRUE(log.contains("playMedia with no dataOut attribute."));
    write(interleaved(0, serverRtp(1)) + interleaved(0, serverRtp(2)) + interleaved(6, serverRtp(3)));
    ASSERT_TRUE(eventually([&] { return received.count() == 2 && log.contains("sendChannel:6, frame leak!"); }));
    EXPECT_NE(received.frames[0].find("payload"), std::string::npos);
    EXPECT_EQ(observer.events(streamEventPacketReceived).size(), 3u);
}

// Any goodbye used to end the session, also another multicast receiver's:
// only the goodbye of the track's sender does now.
TEST_F(MediaSessionRig, OnlyTheSendersGoodbyeEndsTheTrack)
{
    CStreamLogCapture log;
    makeReceiver();
    write(interleaved(0, serverRtp(1)));
    ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
    write(interleaved(1, rtcpOf(serverSsrc, false)));
    ASSERT_TRUE(eventually([&] { return observer.events(streamEventRtcpRecvTrack).size() == 1; }));
    EXPECT_EQ(observer.events(streamEventRtcpRecvTrack)[0].data,
        rtcpOf(serverSsrc, false).substr(0, 8) + observer.events(streamEventRtcpRecvTrack)[0].data.substr(8));
    write(interleaved(1, rtcpOf(0x12345678, true)));
    ASSERT_TRUE(eventually([&] { return observer.events(streamEventRtcpRecvTrack).size() == 2; }));
    EXPECT_TRUE(observer.events(streamEventReceiveRtcpBYE).empty());
    write(interleaved(1, rtcpOf(serverSsrc, true)));
    ASSERT_TRUE(eventually([&] { return observer.events(streamEventReceiveRtcpBYE).size() == 1; }));
    EXPECT_EQ(observer.events(streamEventReceiveRtcpBYE)[0].data, "receive rtcp bye packet");
    EXPECT_EQ(observer.events(streamEventReceiveRtcpBYE)[0].mediaIndex, 0);
    // Too long for an event record.
    std::string longReport = rtcpOf(serverSsrc, false);
    longReport.resize(1025 + 3, '\0');
    write(interleaved(1, longReport));
    ASSERT_TRUE(eventually([&] { return log.contains("is too long"); }));
    EXPECT_EQ(observer.events(streamEventRtcpRecvTrack).size(), 2u);
}

// The receiver report used to carry source 0, the loss count as the
// fraction and a 16-bit sequence.
TEST_F(MediaSessionRig, ReceiverReportsNameTheSenderAndTheStopSaysGoodbye)
{
    makeReceiver();
    std::string packets;
    for (uint16_t sequence : { 65534, 65535, 0, 2, 3 }) {
        packets += interleaved(0, serverRtp(sequence));
    }
    write(packets);
    ASSERT_TRUE(eventually([&] { return received.count() == 5; }));
    // Reports made before the last packet was counted may come first: the
    // one wanted is the first whose highest sequence is the last packet's.
    std::string stream;
    std::string report;
    ASSERT_TRUE(eventually(
        [&] {
            stream += pair.drain(50);
            for (const std::string& record : recordsOn(stream, 1)) {
                if (record.size() >= 32 && (word(record, 16) & 0xffff) == 3) {
                    report = record;
                    return true;
                }
            }
            return false;
        },
        60000));
    EXPECT_EQ(static_cast<uint8_t>(report[1]), 201);
    EXPECT_EQ(word(report, 8), serverSsrc);
    EXPECT_EQ(static_cast<uint8_t>(report[12]), 1 * 256 / 6);
    EXPECT_EQ(word(report, 12) & 0xffffff, 1u);
    EXPECT_EQ(word(report, 16), 0x10003u);
    int index = -1;
    ASSERT_EQ(session->stopMedia(&index), 0);
    // Until the goodbye has come, then whatever would still follow it.
    ASSERT_TRUE(eventually(
        [&] {
            stream += pair.drain(50);
            for (const std::string& record : recordsOn(stream, 1)) {
                if (record.find("End of Stream") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        60000));
    stream += pair.drain(300);
    std::vector<std::string> last = recordsOn(stream, 1);
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.back().find("End of Stream"), std::string::npos);
    CRtcpParser reader(1);
    int bye = 0;
    EXPECT_EQ(reader.parseData(reinterpret_cast<const uint8_t*>(last.back().data()),
                  static_cast<int>(last.back().size()), &bye, true),
        2);
    EXPECT_EQ(bye, 1);
}

// The receive tracks' SSRCs came from the C generator seeded with the time
// at every play: sessions played in the same second reported as one source.
TEST_F(MediaSessionRig, SessionsPlayedTogetherReportAsDifferentSources)
{
    CEventRecorder otherObserver;
    CMediaSession* other = CMediaSession::create(&otherObserver);
    Line otherLine;
    FrameLog otherReceived;
    makeReceiver();
    ::makeReceiver(other, otherLine, otherReceived);
    std::string first;
    std::string second;
    ASSERT_TRUE(eventually([&] {
        first += pair.drain(50);
        second += otherLine.pair.drain(50);
        return !recordsOn(first, 1).empty() && !recordsOn(second, 1).empty();
    }));
    EXPECT_NE(word(recordsOn(first, 1)[0], 4), word(recordsOn(second, 1)[0], 4));
    otherLine.channel->stop();
    CMediaSession::destroy(other);
}

namespace {

// A channel of datagram sockets seen from the session: sending a report
// hands the session a packet of the peer on another thread, as a receive
// thread does, and waits until the session has taken it.
class CAnsweringChannel : public CTransportChannel {
public:
    CAnsweringChannel()
        : CTransportChannel(kindIndependent)
    {
    }
    ~CAnsweringChannel() override
    {
        for (std::thread& peer : m_peers) {
            peer.join();
        }
    }
    int setTransStrategyProcessor(CTransportStrategy*) override { return -1; }
    int setMediaAdapter(IMediaAdapter*) override { return -1; }
    int setMediaCallback(const MediaCallback& callback) override
    {
        m_callback = callback;
        return 0;
    }
    int sendMedia(CMediaFrame&, int, int) override
    {
        auto taken = std::make_shared<std::atomic<bool>>(false);
        m_peers.emplace_back([this, taken] {
            deliver(serverRtp(1));
            *taken = true;
        });
        (eventually([&] { return taken->load(); }, 10000) ? answered : unanswered)++;
        return 0;
    }
    int stop() override { return 0; }
    int setStrategy(int, const void*) override { return -1; }

    void deliver(const std::string& packet)
    {
        CMediaFrame frame = frameOf(packet);
        m_callback(0, frame);
    }

    std::atomic<int> answered { 0 };
    std::atomic<int> unanswered { 0 };

private:
    MediaCallback m_callback;
    // Sending thread only; joined when the channel goes.
    std::vector<std::thread> m_peers;
};

} // namespace

// The report was sent under the session's lock, which a receive thread
// takes for every packet: a receive thread waiting on the channel's lock
// held by a sender into the session closed the circle.
TEST(MediaSessionLocks, ReportsLeaveWhilePacketsComeIn)
{
    NetTest::startReactor();
    CMediaSession::setRtcpPeriod(1);
    CAnsweringChannel channel;
    CEventRecorder observer;
    CMediaSession* session = CMediaSession::create(&observer);
    ASSERT_EQ(session->setTransport(&channel, nullptr), 0);
    MediaDataInfo info = {};
    info.flags = MediaDataInfo::flagReceiver;
    ASSERT_EQ(session->initDataInfo(&info), 0);
    MediaTrackConfig config = trackConfig(0, 1, transformatRtp);
    int out[2];
    ASSERT_EQ(session->configMedia(&config, out), 0);
    FrameLog received;
    ASSERT_EQ(session->attachDataProc(transformatRtp, received.proc()), 0);
    PlayRequestInfo request = playAll();
    PlayResponseInfo response = {};
    ASSERT_EQ(session->playMedia(&request, &response), 0);
    channel.deliver(serverRtp(0));
    EXPECT_TRUE(eventually([&] { return channel.answered + channel.unanswered > 0; }));
    int all = -1;
    ASSERT_EQ(session->stopMedia(&all), 0);
    CMediaSession::destroy(session);
    CMediaSession::setRtcpPeriod(5);
    EXPECT_GT(channel.answered, 0);
    EXPECT_EQ(channel.unanswered, 0);
}

namespace {

// Keeps the frame state it was last given.
class CStateHoldingChannel : public CTransportChannel {
public:
    CStateHoldingChannel()
        : CTransportChannel(kindInterleave)
    {
    }
    int setTransStrategyProcessor(CTransportStrategy*) override { return -1; }
    int setMediaAdapter(IMediaAdapter*) override { return -1; }
    int setMediaCallback(const MediaCallback&) override { return 0; }
    int sendMedia(CMediaFrame&, int, int) override { return 0; }
    int stop() override { return 0; }
    int setStrategy(int, const void*) override { return -1; }
    void setFrameState(CFrameState* given) override { state = given; }
    CFrameState* state = nullptr;
};

} // namespace

// Guards against a freed frame state left with a channel that lives on (the
// server deletes its channels after the media session, and the sender's
// thread feeds the state from each send): the whole stop takes it back.
TEST(MediaSessionLocks, TheWholeStopTakesTheFrameStateBackFromTheChannel)
{
    CStateHoldingChannel channel;
    CEventRecorder observer;
    CMediaSession* session = CMediaSession::create(&observer);
    ASSERT_EQ(session->setTransport(&channel, nullptr), 0);
    EXPECT_NE(channel.state, nullptr);
    int first = 0;
    ASSERT_EQ(session->stopMedia(&first), 0);
    EXPECT_NE(channel.state, nullptr) << "one track's stop keeps the channel's state";
    int all = -1;
    ASSERT_EQ(session->stopMedia(&all), 0);
    EXPECT_EQ(channel.state, nullptr);
    CMediaSession::destroy(session);
}

TEST_F(MediaSessionRig, SenderKeepsTheFirstKeyFrameRuleAndCountsItsFlow)
{
    makeSender("cam-key");
    CTestSource* source = CTestSource::last;
    ASSERT_NE(source, nullptr);
    uint8_t on = 1;
    ASSERT_EQ(session->setOption(CMediaSession::optionCountFlow, &on, 1), 0);
    FrameLog tapped;
    ASSERT_EQ(session->startStreaming(tapped.proc()), 0);
    const struct {
        int index;
        int type;
        const char* bytes;
        bool passes;
    } frames[] = {
        { 0, 'P', "p-before-key", false },
        { 1, 'A', "audio", true },
        { 4, 'P', "no such track", false },
        { 0, 'I', "key", true },
        { 0, 'P', "p-after-key", true },
    };
    std::vector<std::string> expected;
    uint64_t bytes = 0;
    for (const auto& f : frames) {
        CMediaFrame frame = frameOf(f.bytes, f.type);
        source->deliver(f.index, frame);
        if (f.passes) {
            expected.push_back(f.bytes);
            bytes += std::strlen(f.bytes);
        }
    }
    EXPECT_EQ(tapped.frames, expected);
    int type = -1;
    uint64_t sent = 0;
    session->getFlow(&type, &sent);
    EXPECT_EQ(type, CDataSource::typeLive);
    EXPECT_EQ(sent, bytes);
    session->getFlow(&type, &sent);
    EXPECT_EQ(sent, 0u);
    // An invalid frame: the connection was reset.
    CMediaFrame invalid;
    source->deliver(0, invalid);
    ASSERT_EQ(observer.events(streamEventException).size(), 1u);
    EXPECT_EQ(observer.events(streamEventException)[0].data, "connect was reset");
}

// The flow count is read and reset by the caller while the delivery thread
// adds to it: nothing is lost between the two.
TEST_F(MediaSessionRig, FlowIsCountedWhileFramesFlow)
{
    makeSender("cam-flow");
    CTestSource* source = CTestSource::last;
    uint8_t on = 1;
    ASSERT_EQ(session->setOption(CMediaSession::optionCountFlow, &on, 1), 0);
    ASSERT_EQ(session->startStreaming(CMediaSession::DataProc()), 0);
    const int frames = 2000;
    std::atomic<bool> delivered { false };
    std::thread delivery([&] {
        for (int i = 0; i < frames; ++i) {
            CMediaFrame frame = frameOf(std::string(100, 'f'), 'I');
            source->deliver(1, frame);
        }
        delivered = true;
    });
    uint64_t total = 0;
    char drained[65536];
    while (!delivered) {
        uint64_t sent = 0;
        session->getFlow(nullptr, &sent);
        total += sent;
        while (::recv(pair.peer, drained, sizeof(drained), MSG_DONTWAIT) > 0) { }
    }
    delivery.join();
    uint64_t sent = 0;
    session->getFlow(nullptr, &sent);
    EXPECT_EQ(total + sent, 100u * frames);
}

TEST_F(MediaSessionRig, ALiveSourceIsSharedByTwoSessionsAndRetiredByTheLast)
{
    int before = CTestSource::alive;
    CEventRecorder otherObserver;
    CMediaSession* other = CMediaSession::create(&otherObserver);
    Line otherLine;
    makeSender("cam-shared");
    ::makeSender(other, otherLine, "cam-shared");
    EXPECT_EQ(CMediaSession::getLiveSourceRefCount("cam-shared"), 2);
    EXPECT_EQ(CTestSource::alive, before + 1);
    int all = -1;
    ASSERT_EQ(other->stopMedia(&all), 0);
    EXPECT_EQ(CMediaSession::getLiveSourceRefCount("cam-shared"), 1);
    ASSERT_EQ(session->stopMedia(&all), 0);
    EXPECT_EQ(CMediaSession::getLiveSourceRefCount("cam-shared"), -1);
    // Retired under the last user: the other session's end leaves it.
    otherLine.channel->stop();
    CMediaSession::destroy(other);
    EXPECT_EQ(CTestSource::alive, before + 1);
    CMediaSession::destroy(session);
    session = nullptr;
    EXPECT_EQ(CTestSource::alive, before);
}

// A session set up but never played keeps its tracks configured through
// its stop; once it has let go of the shared source, a second stop (its
// close, then its destruction) must not reach the source, which the last
// user may have destroyed since.
TEST_F(MediaSessionRig, AStopAfterTheSourceWasLetGoLeavesTheSourceAlone)
{
    int before = CTestSource::alive;
    CEventRecorder otherObserver;
    CMediaSession* other = CMediaSession::create(&otherObserver);
    Line otherLine;
    ASSERT_EQ(other->setTransport(otherLine.channel, nullptr), 0);
    MediaDataInfo info = {};
    info.flags = MediaDataInfo::flagSender;
    info.dataSourceType = CDataSource::typeLive;
    std::strcpy(info.sourceId, "cam-let-go");
    ASSERT_EQ(other->initDataInfo(&info), 0);
    MediaTrackConfig config = trackConfig(0, 2, transformatRtp);
    int out[2] = { -1, -1 };
    ASSERT_EQ(other->configMedia(&config, out), 0);
    makeSender("cam-let-go");
    EXPECT_EQ(CMediaSession::getLiveSourceRefCount("cam-let-go"), 2);
    int all = -1;
    ASSERT_EQ(other->stopMedia(&all), 0);
    EXPECT_EQ(CMediaSession::getLiveSourceRefCount("cam-let-go"), 1);
    ASSERT_EQ(session->stopMedia(&all), 0);
    line.channel->stop();
    CMediaSession::destroy(session);
    session = nullptr;
    EXPECT_EQ(CTestSource::alive, before);
    EXPECT_EQ(other->stopMedia(&all), 0);
    otherLine.channel->stop();
    CMediaSession::destroy(other);
    EXPECT_EQ(CTestSource::alive, before);
}

TEST_F(MediaSessionRig, SourceEventsReachTheObserverAndTheEndSaysGoodbye)
{
    makeSender("cam-events");
    CTestSource* source = CTestSource::last;
    SdpInfo sdp("v=0\r\n", 0);
    source->fire(streamEventInitSdpSuccess, &sdp);
    source->fire(42, &sdp);
    pair.drain(100);
    source->fire(streamEventPlayOver, nullptr);
    ASSERT_EQ(observer.events(streamEventInitSdpSuccess).size(), 1u);
    EXPECT_EQ(observer.events(streamEventInitSdpSuccess)[0].data, "v=0\r\n");
    EXPECT_TRUE(observer.events(streamEventInitSdpSuccess)[0].sdp);
    EXPECT_EQ(observer.events(streamEventInitFailed).size(), 1u);
    EXPECT_EQ(observer.events(streamEventPlayOver).size(), 1u);
    std::string stream = pair.drain(300);
    for (int channel : { 1, 3 }) {
        std::vector<std::string> reports = recordsOn(stream, channel);
        ASSERT_FALSE(reports.empty()) << channel;
        EXPECT_EQ(static_cast<uint8_t>(reports.back()[1]), 200);
        EXPECT_EQ(word(reports.back(), 20), 10u);
        EXPECT_NE(reports.back().find("End of Stream"), std::string::npos);
    }
}

// The RTCP tick runs on the reactor thread that ticks every session's timer:
// on a full socket it used to retry for up to 30 s, stalling them all. It
// never waits now, and a report goes whole or not at all.
TEST_F(MediaSessionRig, TheTickNeverWaitsForAFullSocket)
{
    makeReceiver();
    write(interleaved(0, serverRtp(1)));
    ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
    pair.shrink(4096);
    pair.drain(50);
    // Fill the socket as a stalled peer would leave it.
    std::string filler = interleaved(0, std::string(1000, 'f'));
    size_t written = 0;
    int ours = pair.ours;
    while (::send(ours, filler.data(), filler.size(), MSG_DONTWAIT) == static_cast<ssize_t>(filler.size())) {
        written += filler.size();
    }
    CSessionTimer* witness = CSessionTimer::create();
    ASSERT_NE(witness, nullptr);
    std::atomic<int> calls { 0 };
    struct Counter {
        std::atomic<int>* calls;
        void onCall() { ++*calls; }
    } counter { &calls };
    witness->start(1, CSessionTimer::Callback(&Counter::onCall, &counter));
    EXPECT_TRUE(eventually([&] { return calls >= 4; }, 10000));
    witness->stop();
    witness->close();
    std::string stream = pair.drain(300);
    // Everything that arrived is whole records: fillers, then reports.
    size_t at = 0;
    while (at < stream.size() && stream[at] != '$') {
        ++at; // the tail of a filler cut by the first send above
    }
    stream = stream.substr(at);
    size_t end = 0;
    while (end + 4 <= stream.size()) {
        size_t length = static_cast<uint8_t>(stream[end + 2]) << 8 | static_cast<uint8_t>(stream[end + 3]);
        ASSERT_EQ(stream[end], '$');
        end += 4 + length;
    }
    EXPECT_EQ(end, stream.size());
    EXPECT_FALSE(recordsOn(stream, 1).empty());
}

// Holds the thread that logs a line with this text while armed; any thread.
class CLogHold {
public:
    explicit CLogHold(const char* text)
        : m_text(text)
    {
        Orvik::CStreamLogPrinter::instance()->setCallback(
            Orvik::CStreamLogPrinter::LogCallback(&CLogHold::onLine, this));
    }
    ~CLogHold()
    {
        release();
        Orvik::CStreamLogPrinter::instance()->removeCallback(
            Orvik::CStreamLogPrinter::LogCallback(&CLogHold::onLine, this));
    }
    void release() { armed = false; }

    std::atomic<bool> armed { true };
    std::atomic<bool> holding { false };

private:
    int onLine(const char* line)
    {
        if (std::strstr(line, m_text) != nullptr) {
            while (armed) {
                holding = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return 0;
    }

    const char* m_text;
};

// destroy used to free the data sink and the RTCP parsers first and leave
// the RTCP timer running until the session's memory went: a tick in
// progress went on in freed memory. The timer is stopped first now,
// waiting out the running tick, and packets are refused before the sink goes.
TEST_F(MediaSessionRig, DestroyWaitsOutARunningTick)
{
    makeReceiver();
    write(interleaved(0, serverRtp(1)));
    ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
    // The channel has no command callback: the tick's report logs that, and
    // is held there.
    CLogHold hold("cmd call back has not been set");
    ASSERT_TRUE(eventually([&] { return hold.holding.load(); }));
    std::atomic<bool> destroyed { false };
    std::thread destroyer([&] {
        CMediaSession::destroy(session);
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(destroyed);
    hold.release();
    destroyer.join();
    session = nullptr;
}

// Stop and destroy in every order while packets arrive, the source delivers
// and the RTCP ticks run.
TEST_F(MediaSessionRig, StopAndDestroyInEveryOrderWhileTrafficFlows)
{
    enum Step { stopAll, stopChannel, destroySession };
    const std::vector<std::vector<Step>> orders = {
        { stopAll, stopChannel, destroySession },
        { stopChannel, stopAll, destroySession },
        { stopChannel, destroySession },
    };
    for (bool sender : { false, true }) {
        for (const std::vector<Step>& order : orders) {
            Line link;
            CEventRecorder watcher;
            CMediaSession* target = CMediaSession::create(&watcher);
            FrameLog frames;
            CTestSource* source = nullptr;
            if (sender) {
                ::makeSender(target, link, "cam-order");
                source = CTestSource::last;
                // The delivery thread outlives the session here; the source
                // goes once it has ended.
                source->refuseDestroy = true;
                ASSERT_EQ(target->startStreaming(CMediaSession::DataProc()), 0);
            } else {
                ::makeReceiver(target, link, frames);
            }
            std::atomic<bool> running { true };
            // Set once the session's first report has come: a tick has run.
            std::atomic<bool> ticked { false };
            std::thread peer([&] {
                uint16_t sequence = 0;
                char drained[4096];
                std::string heard;
                while (running) {
                    std::string bytes = interleaved(0, serverRtp(sequence++)) + interleaved(1, rtcpOf(7, false));
                    ::send(link.pair.peer, bytes.data(), bytes.size(), MSG_DONTWAIT);
                    ssize_t n = 0;
                    while ((n = ::recv(link.pair.peer, drained, sizeof(drained), MSG_DONTWAIT)) > 0) {
                        if (!ticked) {
                            heard.append(drained, static_cast<size_t>(n));
                            ticked = !recordsOn(heard, 1).empty();
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            std::thread delivery([&] {
                while (running && source != nullptr) {
                    CMediaFrame frame = frameOf("frame", 'I');
                    source->deliver(0, frame);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            // Across at least one RTCP tick, and a frame received.
            EXPECT_TRUE(eventually([&] { return ticked && (sender || frames.count() > 0); }, 60000))
                << "sender " << sender << ", ticked " << ticked << ", frames " << frames.count();
            for (Step step : order) {
                if (step == stopAll) {
                    int all = -1;
                    EXPECT_EQ(target->stopMedia(&all), 0);
                } else if (step == stopChannel) {
                    link.channel->stop();
                } else {
                    CMediaSession::destroy(target);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            running = false;
            peer.join();
            delivery.join();
            if (source != nullptr) {
                source->refuseDestroy = false;
                CDataSourceManager::instance()->destroyDataSource(
                    CDataSource::typeLive, source, reinterpret_cast<CDataSourceManager::UserId>(&watcher));
            } else {
                EXPECT_GT(frames.count(), 0u);
            }
        }
    }
}

TEST(MediaAdapterFactory, TokenUrlsGetThePlaybackAdapterOthersAreLoggedWithoutTheirUser)
{
    CStreamLogCapture log;
    EXPECT_EQ(IMediaAdapter::create("rtsp://admin:s3cr/t@10.0.0.5:554/live?channel=1"), nullptr);
    EXPECT_EQ(IMediaAdapter::create("rtsp://user:p@ss@cam/live"), nullptr);
    EXPECT_TRUE(log.contains("this url [rtsp://10.0.0.5:554/live?channel=1] is not support."));
    EXPECT_TRUE(log.contains("this url [rtsp://cam/live] is not support."));
    EXPECT_FALSE(log.contains("s3cr"));
    EXPECT_FALSE(log.contains("p@ss"));
    IMediaAdapter* adapter = IMediaAdapter::create("rtsp://user:pw@cam/cam/playback?token=abc");
    EXPECT_NE(dynamic_cast<COnvifFilePlaybackMediaAdapter*>(adapter), nullptr);
    adapter->destroy();
    EXPECT_TRUE(log.contains("destroy onvifFilePlaybackMediaAdapter"));
}
