// The live data source shared by sessions of one source id: one channel per
// destination type, the stream source started once and stopped by the last
// user, and the refusals of its life cycle.
#include "streamsvr/media/data/LiveDataSource.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/media/data/LiveStreamSource.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"

namespace Orvik {
namespace StreamSvr {
namespace {

// Reports its description at init (unless told to wait) and counts what it
// is asked; frames go out through send.
class CCountingStream : public ILiveStreamSource {
public:
    int init(const EventProc& proc) override
    {
        m_events = proc;
        if (reportAtInit) {
            report();
        }
        return 0;
    }
    int start(const FrameProc& proc) override
    {
        m_frames = proc;
        ++starts;
        return 0;
    }
    int stop() override
    {
        m_frames = FrameProc();
        ++stops;
        return 0;
    }
    int setIFrame() override { return ++keyFrames, 0; }
    int32_t getStreamValue() override { return 0; }
    int enableOneMedia(int) override { return 0; }
    int disableOneMedia(int) override { return 0; }
    int release() override { return ++releases, 0; }
    int getPacketType() override { return packetType; }
    int getSsrcList(uint32_t* values, int& count) override
    {
        int given = 0;
        for (; given < count && given < static_cast<int>(ssrcs.size()); ++given) {
            values[given] = ssrcs[static_cast<size_t>(given)];
        }
        count = given;
        return 0;
    }

    void report()
    {
        SdpInfo sdp("v=0\r\ns=live\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
        m_events(streamEventInitSdpSuccess, &sdp);
    }
    void send(const std::string& bytes)
    {
        CMediaFrame frame = FrameTest::frameOf(bytes, 'I');
        if (!m_frames.empty()) {
            m_frames(0, frame);
        }
    }
    ILiveStreamSource* create(const char*) { return this; }

    bool reportAtInit = true;
    int packetType = transformatVX;
    std::vector<uint32_t> ssrcs;
    int starts = 0;
    int stops = 0;
    int keyFrames = 0;
    int releases = 0;

private:
    EventProc m_events;
    FrameProc m_frames;
};

// A session's send procedure: the frames it was handed.
struct Session {
    void onFrame(int, CMediaFrame& frame) { frames.push_back(FrameTest::bytesOf(frame)); }
    CDataSource::FrameProc proc() { return CDataSource::FrameProc(&Session::onFrame, this); }
    std::vector<std::string> frames;
};

TEST(LiveDataSource, TwoSessionsShareTheStreamTheLastStopEndsIt)
{
    CCountingStream stream;
    auto* source = new CLiveDataSource("cam-1");
    Session first;
    Session second;
    for (Session* session : { &first, &second }) {
        source->addRef();
        ASSERT_EQ(0, source->initLive(CDataSource::LiveStreamCreateProc(&CCountingStream::create, &stream)));
        // Frames pass as they are for the source's own packet type.
        ASSERT_EQ(0, source->setPacketAttr(transformatVX, 0, 0, TransformatCreateProc(), 1460));
        ASSERT_EQ(0, source->start(transformatVX, session->proc(), nullptr));
    }
    EXPECT_EQ(1, stream.starts);
    EXPECT_EQ(1, stream.keyFrames);
    stream.send("frame");
    EXPECT_EQ(first.frames, std::vector<std::string> { "frame" });
    EXPECT_EQ(second.frames, std::vector<std::string> { "frame" });

    source->release();
    EXPECT_EQ(0, source->stop(transformatVX, first.proc(), nullptr));
    EXPECT_EQ(0, stream.stops);
    {
        Orvik::Test::CStreamLogCapture log;
        EXPECT_EQ(-1, source->destroy());
        EXPECT_TRUE(log.contains("destroy data source failed, m_stopref:1"));
    }
    source->release();
    EXPECT_EQ(0, source->stop(transformatVX, second.proc(), nullptr));
    EXPECT_EQ(1, stream.stops);
    EXPECT_EQ(0, source->destroy());
    EXPECT_EQ(1, stream.releases);
}

// The media session stops before it lets go of the source, so no stop
// finds the users gone: the last release stops the stream (the source
// waits aside for its last session's end, and its encoders with it used to
// run until then), and once only, whatever order the users took.
TEST(LiveDataSource, TheLastReleaseAfterEveryStopEndsTheStream)
{
    struct Order {
        const char* name;
        bool firstReleasesBeforeItStops;
    };
    for (const Order& order : { Order { "stop then release", false }, Order { "mixed", true } }) {
        SCOPED_TRACE(order.name);
        CCountingStream stream;
        auto* source = new CLiveDataSource("cam-3");
        Session first;
        Session second;
        Session unplayed;
        for (Session* session : { &first, &second, &unplayed }) {
            source->addRef();
            ASSERT_EQ(0, source->initLive(CDataSource::LiveStreamCreateProc(&CCountingStream::create, &stream)));
            ASSERT_EQ(0, source->setPacketAttr(transformatVX, 0, 0, TransformatCreateProc(), 1460));
            if (session != &unplayed) {
                ASSERT_EQ(0, source->start(transformatVX, session->proc(), nullptr));
            }
        }
        if (order.firstReleasesBeforeItStops) {
            source->release();
            EXPECT_EQ(0, source->stop(transformatVX, first.proc(), nullptr));
        } else {
            EXPECT_EQ(0, source->stop(transformatVX, first.proc(), nullptr));
            source->release();
        }
        EXPECT_EQ(0, source->stop(transformatVX, second.proc(), nullptr));
        source->release();
        EXPECT_EQ(0, stream.stops);
        EXPECT_EQ(0, source->stop(transformatVX, unplayed.proc(), nullptr));
        EXPECT_EQ(0, stream.stops) << "a user is left";
        EXPECT_EQ(0, source->release());
        EXPECT_EQ(1, stream.stops);
        EXPECT_EQ(0, source->destroy());
        EXPECT_EQ(1, stream.stops);
        EXPECT_EQ(1, stream.releases);
    }
}

// Sessions of one source that start at once, each on its own reactor
// thread: the stream source starts once and the others ask for a key frame
// (the start flag used to be read and set without a lock).
TEST(LiveDataSource, SessionsStartingAtOnceStartTheStreamOnce)
{
    CCountingStream stream;
    auto* source = new CLiveDataSource("cam-1");
    std::vector<Session> sessions(8);
    for (size_t i = 0; i < sessions.size(); ++i) {
        source->addRef();
        ASSERT_EQ(0, source->initLive(CDataSource::LiveStreamCreateProc(&CCountingStream::create, &stream)));
        ASSERT_EQ(0, source->setPacketAttr(transformatVX, 0, 0, TransformatCreateProc(), 1460));
    }
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    std::atomic<int> started { 0 };
    for (Session& session : sessions) {
        threads.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            started += source->start(transformatVX, session.proc(), nullptr) == 0 ? 1 : 0;
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(8, started.load());
    EXPECT_EQ(1, stream.starts);
    EXPECT_EQ(7, stream.keyFrames);
    for (Session& session : sessions) {
        source->release();
        EXPECT_EQ(0, source->stop(transformatVX, session.proc(), nullptr));
    }
    EXPECT_EQ(1, stream.stops);
    EXPECT_EQ(0, source->destroy());
}

TEST(LiveDataSource, StartBeforeTheSourceReportedIsRefused)
{
    CCountingStream stream;
    stream.reportAtInit = false;
    auto* source = new CLiveDataSource("cam-2");
    source->addRef();
    Session session;
    ASSERT_EQ(0, source->initLive(CDataSource::LiveStreamCreateProc(&CCountingStream::create, &stream)));
    ASSERT_EQ(0, source->setPacketAttr(transformatVX, 0, 0, TransformatCreateProc(), 1460));
    {
        Orvik::Test::CStreamLogCapture log;
        EXPECT_EQ(-1, source->start(transformatVX, session.proc(), nullptr));
        EXPECT_TRUE(log.contains("live data source user process crushed!"));
    }
    stream.report();
    EXPECT_EQ(0, source->start(transformatVX, session.proc(), nullptr));
    source->release();
    source->stop(transformatVX, session.proc(), nullptr);
    EXPECT_EQ(0, source->destroy());
}

// A session set up on the channel of another that stops before it plays:
// the stop takes the emptied channel along, the play still gets the frames
// (it was answered and then sent nothing).
TEST(LiveDataSource, APlayAfterTheOnlyOtherSessionStoppedGetsTheFrames)
{
    CCountingStream stream;
    auto* source = new CLiveDataSource("cam-5");
    Session first;
    Session second;
    for (Session* session : { &first, &second }) {
        source->addRef();
        ASSERT_EQ(0, source->initLive(CDataSource::LiveStreamCreateProc(&CCountingStream::create, &stream)));
        ASSERT_EQ(0, source->setPacketAttr(transformatVX, 0, 0, TransformatCreateProc(), 1460));
        if (session == &first) {
            ASSERT_EQ(0, source->start(transformatVX, first.proc(), nullptr));
        }
    }
    source->release();
    EXPECT_EQ(0, source->stop(transformatVX, first.proc(), nullptr));
    ASSERT_EQ(0, source->start(transformatVX, second.proc(), nullptr));
    stream.send("frame");
    EXPECT_TRUE(first.frames.empty());
    EXPECT_EQ(second.frames, std::vector<std::string> { "frame" });
    source->release();
    EXPECT_EQ(0, source->stop(transformatVX, second.proc(), nullptr));
    EXPECT_EQ(1, stream.stops);
    EXPECT_EQ(0, source->destroy());
}

// A source that gives RTP already is passed through to RTP sessions, and
// its SSRCs are the tracks' own.
TEST(LiveDataSource, TheSourcesPacketTypeAndSsrcsRule)
{
    CCountingStream stream;
    stream.packetType = transformatRtp;
    stream.ssrcs = { 0x1111, 0x2222 };
    auto* source = new CLiveDataSource("cam-3");
    source->addRef();
    Session session;
    ASSERT_EQ(0, source->initLive(CDataSource::LiveStreamCreateProc(&CCountingStream::create, &stream)));
    ASSERT_EQ(0, source->setPacketAttr(transformatRtp, 1, 2, TransformatCreateProc(), 1460));
    ASSERT_EQ(0, source->start(transformatRtp, session.proc(), nullptr));
    stream.send("already rtp");
    EXPECT_EQ(session.frames, std::vector<std::string> { "already rtp" });
    TrackInfo track;
    ASSERT_EQ(0, source->getTrackInfo(track, 1, transformatRtp));
    EXPECT_EQ(0x2222u, track.ssrc);
    source->release();
    source->stop(transformatRtp, session.proc(), nullptr);
    EXPECT_EQ(0, source->destroy());
}

// A start for a destination type that has no channel names the channels
// there are.
TEST(LiveDataSource, AStartWithoutItsChannelNamesTheChannelsThereAre)
{
    CCountingStream stream;
    auto* source = new CLiveDataSource("cam-6");
    source->addRef();
    Session session;
    ASSERT_EQ(0, source->initLive(CDataSource::LiveStreamCreateProc(&CCountingStream::create, &stream)));
    Orvik::Test::CStreamLogCapture log;
    EXPECT_EQ(-1, source->start(transformatRtp, session.proc(), nullptr));
    EXPECT_TRUE(log.contains("cannot find dst_packet 2 from channel_map\n")) << log.text();
    EXPECT_TRUE(log.contains("channel_map is empty. \n")) << log.text();
    log.clear();
    ASSERT_EQ(0, source->setPacketAttr(transformatVX, 0, 0, TransformatCreateProc(), 1460));
    EXPECT_EQ(-1, source->start(transformatRtp, session.proc(), nullptr));
    EXPECT_TRUE(log.contains("channel_map has 0 \n")) << log.text();
    EXPECT_FALSE(log.contains("channel_map is empty."));
    source->release();
    source->stop(transformatVX, session.proc(), nullptr);
    EXPECT_EQ(0, source->destroy());
}

// Another session's set-up adds and removes channels while one hands its
// media adapter to them (the race shows under the sanitizers).
TEST(LiveDataSource, MediaAdapterGoesToTheChannelsWhileOthersComeAndGo)
{
    CCountingStream stream;
    auto* source = new CLiveDataSource("cam-4");
    source->addRef();
    ASSERT_EQ(0, source->initLive(CDataSource::LiveStreamCreateProc(&CCountingStream::create, &stream)));
    ASSERT_EQ(0, source->setPacketAttr(transformatVX, 0, 0, TransformatCreateProc(), 1460));
    std::atomic<bool> done { false };
    std::thread adapters([&] {
        while (!done) {
            source->setMediaAdapter(std::shared_ptr<IMediaAdapter>());
        }
    });
    Session session;
    for (int i = 0; i < 2000; ++i) {
        source->addRef();
        ASSERT_EQ(0, source->setPacketAttr(transformatRtp, 0, 0, TransformatCreateProc(), 1460));
        source->release();
        source->stop(transformatRtp, session.proc(), nullptr);
    }
    done = true;
    adapters.join();
    source->release();
    source->stop(transformatVX, session.proc(), nullptr);
    EXPECT_EQ(0, source->destroy());
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
