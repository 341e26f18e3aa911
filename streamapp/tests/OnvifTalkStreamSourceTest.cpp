// The talk source between the client session, which hands it talk frames on
// the talker's thread, and the media session, which starts, stops and
// releases it on reactor threads.
#include "streamapp/rtsp/client/OnvifTalkStreamSource.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/SourceProcs.h"

namespace Orvik {
namespace StreamApp {
namespace {

using SourceTest::CSourceProcs;
using StreamSvr::CMediaFrame;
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

TEST(OnvifTalkStreamSourceTest, FixedAnswers)
{
    TalkSource talk;
    EXPECT_EQ(-1, talk.source->setIFrame());
    uint32_t ssrc = 99;
    EXPECT_EQ(0, talk.source->getSsrc(0, &ssrc));
    EXPECT_EQ(0u, ssrc);
    for (int index : { -1, 0, 1, 7, 8 }) {
        EXPECT_EQ(0, talk.source->enableOneMedia(index));
        EXPECT_EQ(0, talk.source->disableOneMedia(index));
    }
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

// Either owner may let go last; the leak checker sees the other order.
TEST(OnvifTalkStreamSourceTest, ReleaseAfterTheSessionLetGoFreesTheSource)
{
    StreamSvr::ILiveStreamSource* mediaSession = COnvifTalkStreamSource::create().get();
    EXPECT_EQ(0, mediaSession->release());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
