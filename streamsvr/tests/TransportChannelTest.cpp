// The interleaved transport channel over a real stream pair: direct sends of
// prefix and body, sends through a strategy (a small stand-in that slices
// frames as the adaptive sender does), the enabled channels, the media
// adapter, the three receive callbacks and the failure report, and destroy
// while another thread sends. Through the real adaptive sender: frames whole
// and in order, a reset in the middle of a frame, and sessions coming and
// going while their source pushes.
#include "streamsvr/transport/TransportChannel.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "naa/tests/NaaTestSupport.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/TransportSupport.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"
#include "streamsvr/util/FrameState.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using Orvik::Test::CStreamLogCapture;
using Orvik::Test::eventually;
using TransportTest::CFakeStrategy;
using TransportTest::CRecorder;
using TransportTest::SocketPair;

namespace {

// Answers 0 (consumed, no output) for every frame.
class CSwallowingAdapter : public IMediaAdapter {
public:
    int inputData(int, CMediaFrame&) override
    {
        ++inputs;
        return consumed;
    }
    int getOutput(int, CMediaFrame&) override { return -1; }
    void destroy() override { delete this; }
    int inputs = 0;
};

// Consumes every frame and keeps the media index it was given; any thread.
class CIndexRecordingAdapter : public IMediaAdapter {
public:
    int inputData(int mediaIndex, CMediaFrame&) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_indexes.push_back(mediaIndex);
        return consumed;
    }
    int getOutput(int, CMediaFrame&) override { return -1; }
    void destroy() override { delete this; }
    std::vector<int> indexes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_indexes;
    }

private:
    std::mutex m_lock;
    std::vector<int> m_indexes;
};

class CLossObserver : public IMediaEventObserver {
public:
    int handleSdpEvent(int, SdpInfo*) override { return 0; }
    int handleStreamEvent(int event, EventParameter*) override
    {
        events.push_back(event);
        return 0;
    }
    std::vector<int> events;
};

// A frame whose interleave header is its prefix packet.
CMediaFrame interleaved(int channel, const std::string& body, int sequence = 0)
{
    CMediaFrame frame(body.size(), CMediaFrame::memoryPacket);
    frame.resize(body.size());
    std::memcpy(frame.getBuffer(), body.data(), body.size());
    Stream::CMediaFrame header(4);
    header.resize(4);
    uint8_t* h = header.getBuffer();
    h[0] = '$';
    h[1] = static_cast<uint8_t>(channel);
    h[2] = static_cast<uint8_t>(body.size() >> 8);
    h[3] = static_cast<uint8_t>(body.size());
    frame.setPrefixPacket(header);
    frame.setSequence(sequence);
    frame.setType('P');
    return frame;
}

CMediaFrame command(const std::string& text)
{
    CMediaFrame frame(text.size(), CMediaFrame::memoryPacket);
    frame.resize(text.size());
    std::memcpy(frame.getBuffer(), text.data(), text.size());
    return frame;
}

std::string header(int channel, size_t length)
{
    return std::string { '$', static_cast<char>(channel), static_cast<char>(length >> 8), static_cast<char>(length) };
}

class TransportChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetTest::startReactor();
        channel = createTransportChannelInterleave();
        ASSERT_NE(channel, nullptr);
        ASSERT_EQ(channel->setInterleaveChannelSock(pair.ours, true), 0);
    }
    void TearDown() override
    {
        if (channel != nullptr) {
            channel->destroy();
        }
        CFrameState::setEnable(false);
    }
    // Receiving starts with the separator once a receive callback is set.
    void startReceiving() { ASSERT_EQ(channel->setStreamSeparator(new CRtspSeparator, true), 0); }

    SocketPair pair;
    CTransportChannelInterleave* channel = nullptr;
    CRecorder recorder;
};

} // namespace

TEST_F(TransportChannel, DirectFramesGoOutAsPrefixAndBodyOnEnabledChannelsOnly)
{
    std::string body(1000, 'b');
    CMediaFrame frame = interleaved(0, body);
    CStreamLogCapture log;
    EXPECT_EQ(channel->sendMedia(frame, 3, 1), -1);
    EXPECT_TRUE(log.contains("channel 3 is not enabled"));
    channel->addInterleaveChannel(3);
    channel->removeInterleaveChannel(3);
    EXPECT_EQ(channel->sendMedia(frame, 3, 1), -1);
    EXPECT_EQ(channel->addInterleaveChannel(-1), -1);
    channel->addInterleaveChannel(0);
    EXPECT_EQ(channel->sendMedia(frame, 0, 1), 0);
    EXPECT_EQ(pair.drain(), header(0, 1000) + body);
    // The direct form refuses framed media.
    EXPECT_EQ(channel->sendMedia(frame, 0, 10, 0), -1);
    EXPECT_TRUE(log.contains("media data is invalid"));
    CMediaFrame text = command("TEARDOWN rtsp://h/ RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    EXPECT_EQ(channel->sendCommand(text, 8, 0), 8);
    EXPECT_EQ(pair.drain(), "TEARDOWN");
}

TEST_F(TransportChannel, ADirectFrameLargerThanTheSocketTakesWaitsForThePeerAndArrivesWhole)
{
    pair.shrink(4096);
    channel->addInterleaveChannel(0);
    std::string body(60000, 'x');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 23);
    }
    CMediaFrame frame = interleaved(0, body);
    std::string received;
    // The peer reads while the send waits for room, then stays quiet.
    std::thread reader([&] { received = pair.drain(10000); });
    EXPECT_EQ(channel->sendMedia(frame, 0, 1), 0);
    ::shutdown(pair.ours, SHUT_WR);
    reader.join();
    EXPECT_EQ(received, header(0, body.size()) + body);
}

TEST_F(TransportChannel, AnAdapterThatConsumesSendsNothing)
{
    auto* adapter = new CSwallowingAdapter;
    ASSERT_EQ(channel->setMediaAdapter(adapter), 0);
    EXPECT_EQ(channel->setMediaAdapter(adapter), -1);
    channel->addInterleaveChannel(2);
    CMediaFrame frame = interleaved(2, "abc");
    EXPECT_EQ(channel->sendMedia(frame, 2, 1), 0);
    EXPECT_EQ(adapter->inputs, 1);
    EXPECT_EQ(pair.drain(), "");
}

// onSend used to write every slice as the last piece of its frame, so a
// command waiting behind the prefix went out inside the packet.
TEST_F(TransportChannel, SlicedFramesLetCommandsOutOnlyAfterTheirLastByte)
{
    auto* strategy = new CFakeStrategy;
    ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    EXPECT_TRUE(strategy->started);
    channel->addInterleaveChannel(0);
    CLossObserver observer;
    CFrameState state(&observer);
    channel->setFrameState(&state);
    CFrameState::setEnable(true);
    std::string body(100, 'v');
    for (int sequence : { 1, 3 }) {
        CMediaFrame frame = interleaved(0, body, sequence);
        ASSERT_EQ(channel->sendMedia(frame, 0, 1), 0);
    }
    ASSERT_EQ(strategy->queue.size(), 2u);
    std::string first = "GET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 5\r\n\r\n";
    EXPECT_EQ(strategy->sendSlice(4), 4);
    CMediaFrame text = command(first);
    EXPECT_EQ(channel->sendCommand(text), static_cast<int>(first.size()));
    EXPECT_EQ(strategy->sendSlice(50), 50);
    EXPECT_EQ(strategy->sendSlice(50), 50);
    // One request across prefix and body.
    EXPECT_EQ(strategy->sendSlice(104), 104);
    EXPECT_EQ(pair.drain(), header(0, 100) + body + first + header(0, 100) + body);
    // The second frame skipped sequence 2.
    EXPECT_EQ(observer.events, std::vector<int> { streamEventLostFrame });
}

// Guards against a frame state freed while a send still feeds it: its
// session frees it once the channel has let go of it, while the send on the
// sender's thread may be inside the state's lost-frame report. Here that
// report starts a thread that detaches the state and looks whether the
// detach returned before the send was over: it must wait (blocked in the
// kernel) instead.
TEST_F(TransportChannel, ADetachedFrameStateIsNoLongerInUseByASend)
{
    auto* strategy = new CFakeStrategy;
    ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    channel->addInterleaveChannel(0);
    struct CDetachingObserver : IMediaEventObserver {
        int handleSdpEvent(int, SdpInfo*) override { return 0; }
        int handleStreamEvent(int, EventParameter*) override
        {
            detacher = std::thread([this] {
                thread = TransportTest::currentThreadId();
                channel->setFrameState(nullptr);
                detached = true;
            });
            EXPECT_TRUE(TransportTest::doneOrBlocked(thread, detached));
            returnedDuringTheSend = detached;
            return 0;
        }
        CTransportChannelInterleave* channel = nullptr;
        std::thread detacher;
        std::atomic<int> thread { 0 };
        std::atomic<bool> detached { false };
        bool returnedDuringTheSend = false;
    } observer;
    observer.channel = channel;
    CFrameState state(&observer);
    channel->setFrameState(&state);
    CFrameState::setEnable(true);
    std::string body(100, 'v');
    for (int sequence : { 1, 3 }) {
        CMediaFrame frame = interleaved(0, body, sequence);
        ASSERT_EQ(channel->sendMedia(frame, 0, 1), 0);
        EXPECT_EQ(strategy->sendSlice(104), 104);
    }
    ASSERT_TRUE(observer.detacher.joinable()) << "no lost-frame report";
    observer.detacher.join();
    EXPECT_FALSE(observer.returnedDuringTheSend);
    EXPECT_TRUE(observer.detached);
    EXPECT_EQ(pair.drain(), header(0, 100) + body + header(0, 100) + body);
}

TEST_F(TransportChannel, StrategyRefusalsAndBypass)
{
    auto* strategy = new CFakeStrategy;
    ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    EXPECT_EQ(channel->setTransStrategyProcessor(strategy), -1);
    channel->addInterleaveChannel(0);
    CMediaFrame frame = interleaved(0, "xyz");
    // A refused frame is not reported as sent.
    strategy->refuse = true;
    EXPECT_EQ(channel->sendMedia(frame, 0, 1), -1);
    int algorithm = 32;
    EXPECT_EQ(channel->setStrategy(0, &algorithm), 0);
    EXPECT_EQ(strategy->algorithm, 32);
    uint8_t bypass = 1;
    EXPECT_EQ(channel->setStrategy(1, &bypass), 0);
    EXPECT_EQ(channel->setStrategy(2, &bypass), -1);
    EXPECT_EQ(channel->setStrategy(1, nullptr), -1);
    EXPECT_EQ(channel->sendMedia(frame, 0, 1), 0);
    EXPECT_EQ(pair.drain(), header(0, 3) + "xyz");
}

TEST_F(TransportChannel, RecordsGoToTheirCallbacksAndUnwantedOnesAreLogged)
{
    ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), 0);
    EXPECT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), -1);
    startReceiving();
    CStreamLogCapture log;
    std::string stream = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + header(2, 3) + "abc";
    ASSERT_EQ(write(pair.peer, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    ASSERT_TRUE(eventually([&] { return recorder.calls().size() == 1; }));
    EXPECT_EQ(recorder.calls()[0].channel, 2);
    EXPECT_TRUE(eventually([&] { return log.contains("Data Leak. channel=-1,mask[0]=0, mask[1]=1, mask[2]=0"); }));
}

// A server sets the media callback at SETUP, which another thread may
// handle while the connection's records are being received: the packets
// after it reach it, with no race on the callback (the thread sanitizer's
// view).
TEST_F(TransportChannel, TheMediaCallbackMayComeWhileReceiving)
{
    ASSERT_EQ(
        channel->setCommandCallback(CTransportChannelInterleave::CommandCallback(&CRecorder::onCommand, &recorder)), 0);
    CRecorder media;
    std::atomic<bool> writing { true };
    std::thread writer([&] {
        std::string record = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" + header(0, 3) + "abc";
        while (writing) {
            if (write(pair.peer, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    startReceiving();
    ASSERT_TRUE(eventually([&] { return !recorder.calls().empty(); }, 60000));
    EXPECT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &media)), 0);
    EXPECT_TRUE(eventually([&] { return !media.calls().empty(); }, 60000));
    writing = false;
    writer.join();
    ASSERT_FALSE(media.calls().empty());
    EXPECT_EQ(media.calls()[0].channel, 0);
    EXPECT_EQ(media.calls()[0].bytes, header(0, 3) + "abc");
}

// A server may pick its own interleaved channels: the adapter used to be told
// channel / 2 (100 for channel 200), which the MIKEY adapter refuses.
TEST_F(TransportChannel, TheAdapterIsToldTheMediaIndexOfTheChannel)
{
    auto* adapter = new CIndexRecordingAdapter;
    ASSERT_EQ(channel->setMediaAdapter(adapter), 0);
    ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), 0);
    channel->addInterleaveChannel(200, 0);
    channel->addInterleaveChannel(201, 0);
    channel->addInterleaveChannel(6);
    startReceiving();
    std::string stream = header(200, 3) + "abc" + header(6, 3) + "def";
    ASSERT_EQ(write(pair.peer, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    ASSERT_TRUE(eventually([&] { return adapter->indexes().size() == 2; }));
    CMediaFrame frame = interleaved(201, "ghi");
    EXPECT_EQ(channel->sendMedia(frame, 201, 1), 0);
    EXPECT_EQ(adapter->indexes(), (std::vector<int> { 0, 3, 0 }));
}

// Without an exception callback the empty failure frame used to go on as an
// RTSP reply; now it stops receiving and waits for the callback.
TEST_F(TransportChannel, AFailureBeforeTheExceptionCallbackIsReportedWhenItIsSet)
{
    ASSERT_EQ(
        channel->setCommandCallback(CTransportChannelInterleave::CommandCallback(&CRecorder::onCommand, &recorder)), 0);
    startReceiving();
    // Listening before the close: the end is read as soon as it comes.
    CStreamLogCapture log;
    close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(eventually([&] { return log.contains("stopReceive"); }));
    EXPECT_TRUE(recorder.calls().empty());
    ASSERT_EQ(channel->setExceptionCallback(
                  CTransportChannelInterleave::ExceptionCallback(&CRecorder::onException, &recorder)),
        0);
    ASSERT_EQ(recorder.exceptions().size(), 1u);
    EXPECT_LE(recorder.exceptions()[0], 0);
    EXPECT_EQ(channel->setExceptionCallback(
                  CTransportChannelInterleave::ExceptionCallback(&CRecorder::onException, &recorder)),
        -1);
}

TEST_F(TransportChannel, TheConnectionsEndReachesTheExceptionCallbackOnceAndPausesTheStrategy)
{
    auto* strategy = new CFakeStrategy;
    channel->setTransStrategyProcessor(strategy);
    channel->setCommandCallback(CTransportChannelInterleave::CommandCallback(&CRecorder::onCommand, &recorder));
    startReceiving();
    channel->setExceptionCallback(CTransportChannelInterleave::ExceptionCallback(&CRecorder::onException, &recorder));
    close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(eventually([&] { return recorder.exceptions().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.exceptions().size(), 1u);
    EXPECT_EQ(strategy->pauses, 1);
    EXPECT_TRUE(recorder.calls().empty());
}

// Another thread sends a command and a large frame while replies arrive;
// destroy comes in the middle of that frame, to a peer that reads slowly.
TEST_F(TransportChannel, DestroyDuringASendWhileReceiving)
{
    pair.shrink(8192);
    channel->setCommandCallback(CTransportChannelInterleave::CommandCallback(&CRecorder::onCommand, &recorder));
    startReceiving();
    channel->addInterleaveChannel(0);
    std::atomic<bool> stop { false };
    std::atomic<long long> received { 0 };
    std::thread peer([&] {
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
        char buf[4096];
        while (!stop) {
            send(pair.peer, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            struct pollfd fd = { pair.peer, POLLIN, 0 };
            if (poll(&fd, 1, 10) == 1) {
                ssize_t n = read(pair.peer, buf, sizeof(buf));
                if (n <= 0) {
                    break;
                }
                received += n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<int> result { 1 };
    CTransportChannelInterleave* target = channel;
    std::thread sender([&] {
        CMediaFrame text = command("GET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\n\r\n");
        target->sendCommand(text);
        CMediaFrame frame = interleaved(0, std::string(8 * 1024 * 1024, 's'));
        result = target->sendMedia(frame, 0, 1);
    });
    ASSERT_TRUE(eventually([&] { return received > 200000 && !recorder.calls().empty(); }));
    channel->destroy();
    channel = nullptr;
    sender.join();
    EXPECT_EQ(result, -1);
    stop = true;
    peer.join();
}

namespace {

// A connected TCP pair on 127.0.0.1: ours non-blocking for the channel,
// which owns it; the peer's end is the test's.
std::pair<int, int> tcpPair()
{
    sockaddr_in address;
    int listener = Orvik::Test::listenLoopback(address);
    int ours = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(ours, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int peer = accept(listener, nullptr, nullptr);
    close(listener);
    return { ours, peer };
}

// The adaptive sender on a channel of its own, started; the channel owns it.
CTransportStrategy* startStrategy(CTransportChannelInterleave* channel)
{
    auto* strategy = new CTransportStrategy;
    EXPECT_EQ(strategy->init(0, NetAutoAdaptor::ChannelInfo::HdlNone), 0);
    EXPECT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    return strategy;
}

} // namespace

TEST_F(TransportChannel, FramesThroughTheAdaptiveSenderArriveWholeAndInOrder)
{
    TransportTest::CAdaptiveSenderThreads threads;
    startStrategy(channel);
    channel->addInterleaveChannel(0);
    std::string expected;
    for (int n = 0; n < 20; ++n) {
        std::string body(30000, static_cast<char>('a' + n));
        CMediaFrame frame = interleaved(0, body.substr(0, 3000 + n), n);
        frame.setLevel(n % 5 == 0 ? 1 : 10);
        ASSERT_EQ(channel->sendMedia(frame, 0, 1), 0);
        expected += header(0, 3000 + n) + body.substr(0, 3000 + n);
    }
    std::string received;
    ASSERT_TRUE(eventually([&] {
        received += pair.drain(20);
        return received.size() >= expected.size();
    }, 10000));
    EXPECT_EQ(received, expected);
    channel->destroy();
    channel = nullptr;
}

// The peer resets the connection in the middle of a large frame: the
// strategy is paused and emptied, later frames are refused, nothing crashes.
TEST_F(TransportChannel, AResetMidFramePausesAndEmptiesTheAdaptiveSender)
{
    channel->destroy();
    TransportTest::CAdaptiveSenderThreads threads;
    auto tcp = tcpPair();
    channel = createTransportChannelInterleave();
    ASSERT_EQ(channel->setInterleaveChannelSock(tcp.first, true), 0);
    startStrategy(channel);
    channel->addInterleaveChannel(0);
    channel->setCommandCallback(CTransportChannelInterleave::CommandCallback(&CRecorder::onCommand, &recorder));
    channel->setExceptionCallback(CTransportChannelInterleave::ExceptionCallback(&CRecorder::onException, &recorder));
    startReceiving();
    for (int n = 0; n < 8; ++n) {
        CMediaFrame frame = interleaved(0, std::string(60000, 'r'), n);
        frame.setLevel(10);
        ASSERT_EQ(channel->sendMedia(frame, 0, 1), 0);
    }
    char buf[1000];
    ASSERT_GT(read(tcp.second, buf, sizeof(buf)), 0);
    struct linger reset = { 1, 0 };
    setsockopt(tcp.second, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(tcp.second);
    ASSERT_TRUE(eventually([&] { return recorder.exceptions().size() == 1; }));
    CMediaFrame late = interleaved(0, "late", 9);
    EXPECT_EQ(channel->sendMedia(late, 0, 1), -1);
    channel->destroy();
    channel = nullptr;
}

// A source pushes to 100 sessions over the adaptive sender while they are
// made and torn down one after another; the handler threads may be inside
// a session's send when it goes.
TEST_F(TransportChannel, HundredSessionsComeAndGoWhileTheirSourcePushes)
{
    TransportTest::CAdaptiveSenderThreads threads(4);
    std::mutex sessionsLock;
    std::vector<std::pair<CTransportChannelInterleave*, std::shared_ptr<SocketPair>>> sessions;
    std::atomic<bool> stop { false };
    std::thread source([&] {
        int sequence = 0;
        while (!stop) {
            std::lock_guard<std::mutex> guard(sessionsLock);
            for (auto& session : sessions) {
                CMediaFrame frame = interleaved(0, std::string(5000, 'x'), ++sequence);
                frame.setLevel(sequence % 25 == 0 ? 1 : 10);
                session.first->sendMedia(frame, 0, 1);
            }
        }
    });
    for (int n = 0; n < 100; ++n) {
        auto sockets = std::make_shared<SocketPair>();
        sockets->shrink(16384);
        CTransportChannelInterleave* session = createTransportChannelInterleave();
        ASSERT_EQ(session->setInterleaveChannelSock(sockets->ours, true), 0);
        startStrategy(session);
        session->addInterleaveChannel(0);
        {
            std::lock_guard<std::mutex> guard(sessionsLock);
            sessions.emplace_back(session, sockets);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sockets->drain(0);
        if (sessions.size() > 8) {
            std::pair<CTransportChannelInterleave*, std::shared_ptr<SocketPair>> oldest;
            {
                std::lock_guard<std::mutex> guard(sessionsLock);
                oldest = sessions.front();
                sessions.erase(sessions.begin());
            }
            oldest.first->destroy();
        }
    }
    stop = true;
    source.join();
    for (auto& session : sessions) {
        session.first->destroy();
    }
}
