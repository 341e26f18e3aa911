// Frame statistics: loss detection per track, partly sent frames, the
// 250-frame report with its file, the settings; the session records and the
// adaptive-send wrapper of a media frame.
#include "streamsvr/util/FrameState.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;

namespace {

class CEventRecorder : public IMediaEventObserver {
public:
    int handleSdpEvent(int, SdpInfo*) override { return 0; }
    int handleStreamEvent(int event, EventParameter* param) override
    {
        events.push_back(event);
        texts.emplace_back(param->data, static_cast<size_t>(param->length));
        return 0;
    }
    std::vector<int> events;
    std::vector<std::string> texts;
};

FrameStatInfo info(int channel, int sequence, char type)
{
    FrameStatInfo result;
    result.channel = channel;
    result.sequence = sequence;
    result.frameType = static_cast<uint8_t>(type);
    return result;
}

// A frame of `body` bytes behind a prefix of `prefix` bytes (none for 0).
CMediaFrame frameWithPrefix(size_t prefix, size_t body)
{
    CMediaFrame frame(body, CMediaFrame::memoryPacket);
    frame.resize(body);
    if (prefix > 0) {
        Stream::CMediaFrame head(prefix);
        head.resize(prefix);
        frame.setPrefixPacket(head);
    }
    return frame;
}

// The process-wide settings back at their defaults after each test.
class FrameStateTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        CFrameState::setEnable(false);
        CFrameState::setConfig(CFrameState::configFstat, nullptr);
        CFrameState::setConfig(CFrameState::configFile, "//");
        CFrameState::setConfig(CFrameState::configWarning, "0|0|0|0|0|0|0");
    }
};

} // namespace

TEST_F(FrameStateTest, LossesAreReportedPerTrackOnTheFirstThreeTracksOnly)
{
    CEventRecorder observer;
    CFrameState state(&observer);
    Orvik::Test::CStreamLogCapture log;
    // The first frame of a track never reports; 10, 11, 13 reports 11 -> 13.
    for (int sequence : { 10, 11, 13 }) {
        FrameStatInfo frame = info(0, sequence, 'P');
        state.checkLostPacket(&frame);
    }
    ASSERT_EQ(observer.events, std::vector<int> { streamEventLostFrame });
    EXPECT_EQ(observer.texts[0], "lost frame");
    EXPECT_TRUE(log.contains("last[11] -> new[13], trackid=0"));
    // Track 3 (channel 6): the gap updates the sequence silently; audio feeds the check too.
    log.clear();
    for (int sequence : { 1, 5, 6 }) {
        FrameStatInfo frame = info(6, sequence, 'A');
        state.checkLostPacket(&frame);
    }
    EXPECT_EQ(observer.events.size(), 1u);
    EXPECT_FALSE(log.contains("Lost Packet"));
    FrameStatInfo outside = info(16, 1, 'P');
    state.checkLostPacket(&outside);
    EXPECT_TRUE(log.contains("trackid invalid = 8"));
}

TEST_F(FrameStateTest, EveryTwoHundredFiftiethVideoFrameWritesOneReportAndStartsAgain)
{
    Orvik::Test::CTempDir dir("fstat");
    CEventRecorder observer;
    CFrameState state(&observer);
    CFrameState::setConfig(CFrameState::configFstat, "on");
    CFrameState::setConfig(CFrameState::configFile, dir.root().c_str());
    CFrameState::setConfig(CFrameState::configWarning, "20|20|40|40|50|60|0");
    char name[64];
    std::snprintf(name, sizeof(name), "netStatDump_%p.txt", static_cast<void*>(&observer));
    std::string file = dir.path(name);
    int sequence = 1;
    auto feed = [&](int count, char type) {
        for (int i = 0; i < count; ++i) {
            FrameStatInfo frame = info(0, sequence++, type);
            state.checkLostPacket(&frame);
        }
    };
    // Audio never enters the stage statistics.
    feed(300, 'A');
    feed(249, 'P');
    EXPECT_EQ(Orvik::Test::fileSize(file), -1);
    feed(1, 'I');
    std::string first = Orvik::Test::readFile(file);
    ASSERT_NE(first.find("Min."), std::string::npos);
    EXPECT_NE(first.find("\r\n"), std::string::npos);
    feed(250, 'B');
    // One more report behind the first (its figures may have other widths).
    std::string both = Orvik::Test::readFile(file);
    EXPECT_EQ(both.compare(0, first.size(), first), 0);
    EXPECT_EQ(both.find("Min.", first.size()), both.rfind("Min."));
    EXPECT_TRUE(observer.events.empty());
}

TEST_F(FrameStateTest, PartlySentFramesAreCountedOnlyWithFstatOn)
{
    CFrameState state(nullptr);
    Orvik::Test::CStreamLogCapture log;
    FrameStatInfo frame = info(2, 7, 'P');
    state.checkSendComplete(&frame, 10, 100);
    EXPECT_FALSE(log.contains("Send Frame not complete"));
    CFrameState::setConfig(CFrameState::configFstat, "on");
    state.checkSendComplete(&frame, 10, 100);
    EXPECT_TRUE(log.contains("Seq=7, trackid=1, frametype=P, sendbyte=10, length=100"));
}

TEST_F(FrameStateTest, TheEnableFlagIsTheLostFrameSwitch)
{
    EXPECT_FALSE(getHandleLostFrameFlag());
    CFrameState::setEnable(true);
    EXPECT_TRUE(getHandleLostFrameFlag());
    CFrameState::setEnable(false);
    EXPECT_FALSE(getHandleLostFrameFlag());
}

TEST_F(FrameStateTest, FileSettingTurnsOffWithDoubleSlash)
{
    Orvik::Test::CTempDir dir("fstatoff");
    CEventRecorder observer;
    CFrameState state(&observer);
    CFrameState::setConfig(CFrameState::configFstat, "on");
    CFrameState::setConfig(CFrameState::configFile, dir.root().c_str());
    CFrameState::setConfig(CFrameState::configFile, "//");
    for (int i = 1; i <= 250; ++i) {
        FrameStatInfo frame = info(0, i, 'P');
        state.checkLostPacket(&frame);
    }
    char name[64];
    std::snprintf(name, sizeof(name), "netStatDump_%p.txt", static_cast<void*>(&observer));
    EXPECT_EQ(Orvik::Test::fileSize(dir.path(name)), -1);
}

TEST(NumberStat, MinMaxAverageDeviation)
{
    Utils::CNumberStat stat;
    for (float value : { 2.0f, 4.0f, 4.0f, 4.0f, 5.0f, 5.0f, 7.0f, 9.0f }) {
        stat.add(value);
    }
    EXPECT_FLOAT_EQ(stat.getMin(), 2.0f);
    EXPECT_FLOAT_EQ(stat.getMax(), 9.0f);
    EXPECT_FLOAT_EQ(stat.getAvg(), 5.0f);
    EXPECT_FLOAT_EQ(stat.getDev(), 2.0f);
    stat.reset();
    EXPECT_EQ(stat.getCount(), 0);
}

TEST(FrameStateUpdate, RecordsTheFrameAndRefusesRtcpAndNulls)
{
    CFrameState state(nullptr);
    CMediaFrame media = frameWithPrefix(0, 10);
    media.setSequence(42);
    media.setType('I');
    media.setTimestamp(123, 3);
    CNAAMediaFrameImpl wrapped(media);
    wrapped.setPushTime(999);
    FrameStatInfo record;
    ASSERT_EQ(state.updateFrameInfo(&record, 2, 0, &wrapped), 0);
    EXPECT_EQ(record.channel, 2);
    EXPECT_EQ(record.sequence, 42);
    EXPECT_EQ(record.frameType, 'I');
    EXPECT_EQ(record.pushTime, 999);
    EXPECT_EQ(record.stageTimes[3], 123);
    EXPECT_EQ(state.updateFrameInfo(&record, 3, 0, &wrapped), -1);
    EXPECT_EQ(state.updateFrameInfo(&record, 2, 1, &wrapped), -1);
    EXPECT_EQ(state.updateFrameInfo(nullptr, 2, 0, &wrapped), -1);
}

TEST(NAAMediaFrame, SliceLengthsAndSendOffsetOverPrefixAndBody)
{
    CNAAMediaFrameImpl frame(frameWithPrefix(4, 100));
    EXPECT_EQ(frame.getLength(), 104);
    struct Step {
        int add;
        int offset;
        int slice;
    };
    for (Step step :
        { Step { 0, 0, 4 }, Step { 2, 2, 2 }, Step { 2, 4, 100 }, Step { 50, 54, 50 }, Step { 100, 104, 0 } }) {
        EXPECT_EQ(frame.addSentLength(step.add), step.offset);
        EXPECT_EQ(frame.getSliceLength(), step.slice) << "offset " << step.offset;
    }
    CNAAMediaFrameImpl small(frameWithPrefix(0, 6));
    EXPECT_EQ(small.addSentLength(10), 6);
    EXPECT_EQ(small.addSentLength(-4), 2);
    EXPECT_EQ(small.getData(), small.getMediaFrame()->getBuffer() + 2);
    NetAutoAdaptor::IMediaFrame base;
    EXPECT_EQ(base.getLength(), -1);
    EXPECT_FALSE(base.valid());
}

TEST(SessionRecords, SdpTextIsTruncatedAndEventDataBounded)
{
    std::string longText(6000, 'v');
    SdpInfo sdp(longText.c_str(), 7);
    EXPECT_EQ(std::strlen(sdp.sdp), 5119u);
    EXPECT_EQ(sdp.value, 7);
    EXPECT_EQ(sdp.changeMarker, 0);
    SdpInfo empty(nullptr, 0);
    EXPECT_EQ(empty.sdp[0], '\0');
    Orvik::Test::CStreamLogCapture log;
    std::string big(1025, 'x');
    EventParameter refused(1, big.data(), 1025);
    EXPECT_EQ(refused.length, 0);
    EXPECT_TRUE(log.contains("invalid EventParameter"));
    EventParameter kept(1, big.data(), 1024);
    EXPECT_EQ(kept.length, 1024);
}
