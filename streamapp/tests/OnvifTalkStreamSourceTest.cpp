// The talk source between the client session, which hands it talk frames on
// the talker's thread, and the media session, which starts, stops and
// releases it on reactor threads.
#include "streamapp/rtsp/client/OnvifTalkStreamSource.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/SourceProcs.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/tests/MediaSessionSupport.h"
#include "streamsvr/tests/TransportSupport.h"
#include "streamsvr/transport/TransportChannel.h"

namespace Orvik {
namespace StreamApp {
namespace {

using SourceTest::CSourceProcs;
using StreamSvr::CDataSource;
using StreamSvr::CMediaFrame;
using StreamSvr::CMediaSession;
using StreamSvr::ILiveStreamSource;
using StreamSvr::SdpInfo;

// Released at the end as the media session would.
struct TalkSource {
    ~TalkSource() { source->release(); }
    std::shared_ptr<COnvifTalkStreamSource> source = COnvifTalkStreamSource::create();
};

TEST(OnvifTalkStreamSourceTest, InitAnswersWithTheDeviceDescription)
{
    TalkSource talk;
    CSourceProcs procs;
    {
        TestLog::CLogLines log;
        EXPECT_EQ(-1, talk.source->init(StreamSvr::ILiveStreamSource::EventProc()));
        EXPECT_EQ(1u, log.holding("init onvif talk source failed,invalid parameter").size());
    }
    SdpInfo device("v=0\r\ns=talk\r\nm=audio 0 RTP/AVP 0\r\na=sendonly\r\n");
    device.mediaSelection = 1;
    device.value = 7;
    EXPECT_EQ(0, talk.source->setSdp(device));
    EXPECT_TRUE(procs.events.empty());

    EXPECT_EQ(0, talk.source->init(procs.eventProc()));
    ASSERT_EQ(1u, procs.events.size());
    EXPECT_EQ(0, procs.events[0].event);
    EXPECT_EQ(1, procs.events[0].mediaSelection);
    EXPECT_EQ(std::string(device.sdp), procs.events[0].text);
}

TEST(OnvifTalkStreamSourceTest, LongDescriptionKeepsItsFirst5119Characters)
{
    TalkSource talk;
    CSourceProcs procs;
    SdpInfo device(std::string(6000, 'x').c_str());
    device.sdp[SdpInfo::textSize - 1] = 'x'; // no terminator left
    talk.source->setSdp(device);
    talk.source->init(procs.eventProc());
    ASSERT_EQ(1u, procs.events.size());
    EXPECT_EQ(std::string(SdpInfo::textSize - 1, 'x'), procs.events[0].text);
}

TEST(OnvifTalkStreamSourceTest, FramesPassOnlyWhileStarted)
{
    TalkSource talk;
    CSourceProcs procs;
    CMediaFrame frame(160, CMediaFrame::memoryPacket);
    {
        TestLog::CLogLines log;
        EXPECT_EQ(-1, talk.source->start(StreamSvr::ILiveStreamSource::FrameProc()));
        EXPECT_EQ(1u, log.holding("start onvif talk source failed, invalid parameter").size());
    }
    talk.source->putFrame(0, frame);
    EXPECT_EQ(0, procs.frames);

    ASSERT_EQ(0, talk.source->start(procs.frameProc()));
    talk.source->putFrame(0, frame);
    talk.source->putFrame(3, frame);
    EXPECT_EQ(0, talk.source->stop());
    talk.source->putFrame(1, frame);
    ASSERT_EQ(0, talk.source->start(procs.frameProc()));
    talk.source->putFrame(2, frame);
    EXPECT_EQ((std::vector<int> { 0, 3, 2 }), procs.mediaIndexes);
}

TEST(OnvifTalkStreamSourceTest, StreamValueFrom0To10)
{
    const struct {
        int32_t value;
        int result;
        int32_t answered;
    } cases[] = { { 10, 0, 10 }, { 11, -1, 10 }, { -1, -1, 10 }, { 0, 0, 0 }, { 100, -1, 0 } };
    TalkSource talk;
    EXPECT_EQ(0, talk.source->getStreamValue());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.result, talk.source->setStreamValue(c.value));
        EXPECT_EQ(c.answered, talk.source->getStreamValue());
    }
}

// The talker keeps putting frames through the session's reference while the
// media session stops and releases the source on another thread: what comes
// after the stop is dropped, and nothing touches a freed source.
TEST(OnvifTalkStreamSourceTest, FramesPutWhileTheMediaSessionStopsAndReleases)
{
    std::shared_ptr<COnvifTalkStreamSource> session = COnvifTalkStreamSource::create();
    StreamSvr::ILiveStreamSource* mediaSession = session.get();
    CSourceProcs procs;
    ASSERT_EQ(0, mediaSession->init(procs.eventProc()));
    ASSERT_EQ(0, mediaSession->start(procs.frameProc()));

    std::atomic<bool> released { false };
    std::thread talker([&] {
        CMediaFrame frame(160, CMediaFrame::memoryPacket);
        for (int after = 0; after < 1000; after += released ? 1 : 0) {
            session->putFrame(1, frame);
        }
    });
    int handed = 0;
    std::thread reactor([&] {
        while (procs.frames < 100) {
            std::this_thread::yield();
        }
        mediaSession->stop();
        handed = procs.frames;
        mediaSession->release();
        released = true;
    });
    reactor.join();
    talker.join();
    EXPECT_EQ(handed, procs.frames);
    CMediaFrame late(160, CMediaFrame::memoryPacket);
    EXPECT_EQ(-1, session->putFrame(1, late));
    EXPECT_EQ(handed, procs.frames);
}

// Stands in for the live data source of the send road, which comes with the
// server: around the stream source its creator makes, init passes on the
// source's events, start starts it, stop stops it, destroy releases it. One
// sending session. Frames come under the stream source's lock and then
// m_lock; stop takes m_lock and lets go before stopping the stream source,
// whose stop waits out a frame in progress.
class CWrappedLiveSource : public CDataSource {
public:
    explicit CWrappedLiveSource(const char* id)
        : CDataSource(id)
    {
    }

    static CDataSource* make(const char* id) { return new CWrappedLiveSource(id); }

    int initLive(const LiveStreamCreateProc& proc) override
    {
        m_stream = proc.empty() ? nullptr : proc(getSourceId().c_str());
        if (m_stream == nullptr) {
            return -1;
        }
        return m_stream->init(ILiveStreamSource::EventProc(&CWrappedLiveSource::onEvent, this));
    }
    int start(int, const FrameProc& proc, NetFramework::CMediaStreamSender*) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_proc = proc;
        }
        return m_stream->start(ILiveStreamSource::FrameProc(&CWrappedLiveSource::onFrame, this));
    }
    int stop(int, const FrameProc& proc, NetFramework::CMediaStreamSender*) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!(m_proc == proc)) {
                return 0;
            }
            m_proc = FrameProc();
        }
        return m_stream->stop();
    }
    int getTrackInfo(StreamSvr::TrackInfo& out, int mediaIndex, int) override
    {
        out = StreamSvr::TrackInfo();
        return m_stream->getSsrc(mediaIndex, &out.ssrc);
    }
    int enableOneMedia(int mediaIndex) override { return m_stream->enableOneMedia(mediaIndex); }
    int disableOneMedia(int mediaIndex) override { return m_stream->disableOneMedia(mediaIndex); }
    int destroy() override
    {
        if (m_stream != nullptr) {
            m_stream->release();
        }
        delete this;
        return 0;
    }
    int addRef() override { return ++m_refs; }
    int release() override { return --m_refs; }
    int getRef() override { return m_refs; }

private:
    void onEvent(int event, SdpInfo* info) { notifyEvent(static_cast<unsigned>(event), info); }
    void onFrame(int mediaIndex, CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_proc.empty()) {
            m_proc(mediaIndex, frame);
        }
    }

    ILiveStreamSource* m_stream = nullptr;
    std::mutex m_lock;
    FrameProc m_proc;
    std::atomic<int> m_refs { 0 };
};

// The peer end of the talk connection: its own thread reads, numbers is
// called from the test's threads; m_lock guards the bytes read.
class CTalkReader {
public:
    explicit CTalkReader(int fd)
        : m_fd(fd)
        , m_thread([this] { run(); })
    {
    }
    ~CTalkReader() { finish(); }
    // Stops once the line has been quiet for a while.
    void finish()
    {
        m_running = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::vector<int> numbers()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<int> found;
        for (size_t at = m_bytes.find(tag); at != std::string::npos; at = m_bytes.find(tag, at + 1)) {
            found.push_back(std::atoi(m_bytes.c_str() + at + std::strlen(tag)));
        }
        return found;
    }

    static constexpr const char* tag = "talk#";

private:
    void run()
    {
        char buf[65536];
        struct pollfd fd = { m_fd, POLLIN, 0 };
        for (;;) {
            if (poll(&fd, 1, 200) != 1) {
                if (!m_running) {
                    return;
                }
                continue;
            }
            ssize_t n = read(m_fd, buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_bytes.append(buf, static_cast<size_t>(n));
        }
    }

    int m_fd;
    std::atomic<bool> m_running { true };
    std::mutex m_lock;
    std::string m_bytes;
    std::thread m_thread;
};

// A G.711 A-law talk frame of 20 ms whose payload carries its number.
CMediaFrame talkFrame(int number)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('A');
    builder.setEncodeType(StreamSvr::vxavAudioG711A);
    builder.setAudioFormat(1, StreamSvr::vxavRate8000);
    builder.setSequence(static_cast<uint32_t>(number));
    std::string payload(160, '\xd5');
    char text[16];
    int length = std::snprintf(text, sizeof(text), "%s%06d;", CTalkReader::tag, number);
    payload.replace(0, static_cast<size_t>(length), text);
    return StreamSvr::SessionTest::frameOf(VxavTest::vxavFrame(builder, payload), 'A');
}

// The stream creator of the client session: the talk source it made.
struct TalkCreator {
    ILiveStreamSource* create(const char*) { return source; }
    ILiveStreamSource* source;
};

// The client session's talk: a real media session sending through the live
// data source over an interleaved connection, the talk source its stream
// source, and a talker thread that puts G.711 frames through the client
// session's reference while the media session plays, stops and releases
// the source, in these orders and timings. Frames put before the stop
// began all reach the peer, none put after it returned does, and the
// source goes with its last owner.
TEST(OnvifTalkStreamSourceTest, TalkFramesThroughAMediaSessionThatStopsAndReleases)
{
    enum Ending { stopThenDestroy, destroyOnly };
    enum Talker {
        putsThroughout, // the client session lets go last
        quitsWhenRefused, // lets go at the first refusal, racing the release
        goneBeforeStop, // lets go while the media session still plays
    };
    const struct {
        const char* name;
        Ending ending;
        Talker talker;
        // Frames that reach the peer before the media session stops.
        size_t arrivedFirst;
    } cases[] = {
        { "stop, destroy", stopThenDestroy, putsThroughout, 20 },
        { "destroy alone", destroyOnly, putsThroughout, 20 },
        { "stop at once", stopThenDestroy, putsThroughout, 0 },
        { "destroy at once", destroyOnly, quitsWhenRefused, 0 },
        { "talker quits at the stop", stopThenDestroy, quitsWhenRefused, 20 },
        { "talker gone first", destroyOnly, goneBeforeStop, 20 },
    };
    NetTest::startReactor();
    CDataSource::setCreator(CDataSource::typeLive, &CWrappedLiveSource::make);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportTest::SocketPair pair;
        StreamSvr::CTransportChannelInterleave* channel = StreamSvr::createTransportChannelInterleave();
        ASSERT_NE(nullptr, channel);
        ASSERT_EQ(0, channel->setInterleaveChannelSock(pair.ours, true));
        channel->addInterleaveChannel(0);
        channel->addInterleaveChannel(1);
        CTalkReader reader(pair.peer);

        std::shared_ptr<COnvifTalkStreamSource> client = COnvifTalkStreamSource::create();
        std::weak_ptr<COnvifTalkStreamSource> watch = client;
        SdpInfo device("v=0\r\ns=talk\r\nm=audio 0 RTP/AVP 8\r\na=sendonly\r\n");
        client->setSdp(device);
        TalkCreator creator { client.get() };

        StreamSvr::SessionTest::CEventRecorder observer;
        CMediaSession* session = CMediaSession::create(&observer);
        ASSERT_EQ(0, session->setTransport(channel, nullptr));
        StreamSvr::MediaDataInfo info = {};
        info.flags = StreamSvr::MediaDataInfo::flagSender;
        info.dataSourceType = CDataSource::typeLive;
        std::strcpy(info.sourceId, "talk");
        info.liveStreamCreateProc = CDataSource::LiveStreamCreateProc(&TalkCreator::create, &creator);
        ASSERT_EQ(0, session->initDataInfo(&info));
        ASSERT_EQ(1u, observer.events(StreamSvr::streamEventInitSdpSuccess).size());
        EXPECT_EQ(std::string(device.sdp), observer.events(StreamSvr::streamEventInitSdpSuccess)[0].data);
        StreamSvr::MediaTrackConfig config = {};
        config.dataDirection = 2;
        config.rtpChannel = 0;
        config.rtcpChannel = 1;
        config.pktType = StreamSvr::transformatRtp;
        config.packetSize = 1460;
        config.needRtcp = 1;
        int out[2] = { -1, -1 };
        ASSERT_EQ(0, session->configMedia(&config, out));
        StreamSvr::PlayRequestInfo request = {};
        request.mediaIndex = -1;
        request.speed = 1.0;
        StreamSvr::PlayResponseInfo response = {};
        ASSERT_EQ(0, session->playMedia(&request, &response));
        ASSERT_EQ(0, session->startStreaming(CMediaSession::DataProc()));

        // Put numbers count from 1; a frame is handed when putFrame took it.
        const int numberCount = 100000;
        std::vector<std::atomic<bool>> handed(numberCount);
        std::atomic<int> numbered { 0 };
        std::atomic<bool> released { false };
        std::atomic<int> refusedAfterRelease { 0 };
        std::thread talker([&, talk = client]() mutable {
            int afterRelease = 0;
            for (int number = 1; number < numberCount && afterRelease < 20; ++number) {
                if (c.talker == goneBeforeStop && reader.numbers().size() >= c.arrivedFirst) {
                    break;
                }
                bool late = released;
                CMediaFrame frame = talkFrame(number);
                numbered = number;
                bool took = talk->putFrame(0, frame) == 0;
                handed[number] = took;
                if (late) {
                    ++afterRelease;
                    refusedAfterRelease += took ? 0 : 1;
                }
                if (!took && c.talker == quitsWhenRefused) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            talk.reset();
        });
        client.reset();
        if (c.talker == goneBeforeStop) {
            talker.join();
        }
        EXPECT_TRUE(NetTest::eventually([&] { return reader.numbers().size() >= c.arrivedFirst; }));
        int beforeStop = numbered;
        if (c.ending == stopThenDestroy) {
            int all = -1;
            EXPECT_EQ(0, session->stopMedia(&all));
        }
        channel->stop();
        CMediaSession::destroy(session);
        int afterStop = numbered;
        released = true;
        if (talker.joinable()) {
            talker.join();
        }
        reader.finish();
        channel->destroy();

        std::vector<int> arrived = reader.numbers();
        std::set<int> seen(arrived.begin(), arrived.end());
        EXPECT_EQ(seen.size(), arrived.size());
        for (int number : arrived) {
            ASSERT_TRUE(number > 0 && number < numberCount) << number;
            EXPECT_LE(number, afterStop);
            EXPECT_TRUE(handed[number]) << number;
        }
        for (int number = 1; number < beforeStop; ++number) {
            EXPECT_EQ(handed[number].load(), seen.count(number) == 1) << number;
        }
        if (c.talker == putsThroughout) {
            EXPECT_EQ(20, refusedAfterRelease);
        }
        EXPECT_TRUE(watch.expired());
    }
    CDataSource::setCreator(CDataSource::typeLive, nullptr);
}

// Either owner may let go last; the leak checker sees the other order.
TEST(OnvifTalkStreamSourceTest, ReleaseAfterTheSessionLetGoFreesTheSource)
{
    StreamSvr::ILiveStreamSource* mediaSession = COnvifTalkStreamSource::create().get();
    EXPECT_EQ(0, mediaSession->release());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
