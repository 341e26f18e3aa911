// The stream channel on the channel-handler pool, sending its policy's
// frames to a loopback TCP connection through its consume procedure.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "naa/Assistance.h"
#include "naa/NAAPolicyImp.h"
#include "naa/StreamChannel.h"
#include "naa/tests/NaaTestSupport.h"

using namespace Orvik::NetAutoAdaptor;
using Orvik::Infra::CThread;
using Orvik::Infra::CTime;
using Orvik::Memory::TSharedPtr;
using Orvik::Test::CLoopbackPair;
using Orvik::Test::eventually;
using Orvik::Test::naaFrame;

namespace {

// The consume procedure: writes to the loopback writer, at most perCall
// bytes a call; records what each call was offered.
struct Sink {
    CLoopbackPair pair;
    std::atomic<int> perCall{1 << 30};
    std::atomic<int> failures{0};
    std::atomic<int> calls{0};
    std::vector<int> offered;
    std::mutex mutex;

    int consume(CStreamChannel::FramePtr& frame, int wanted, bool, const UserInfo&)
    {
        ++calls;
        {
            std::lock_guard<std::mutex> guard(mutex);
            offered.push_back(wanted);
        }
        if (failures > 0) {
            --failures;
            return -1;
        }
        size_t size = static_cast<size_t>(std::min(wanted, perCall.load()));
        ssize_t n = send(pair.writer, frame->getData(), size, MSG_NOSIGNAL);
        return n >= 0 ? static_cast<int>(n) : (errno == EAGAIN ? 0 : -1);
    }
    CStreamChannel::ConsumeProc proc() { return CStreamChannel::ConsumeProc(&Sink::consume, this); }
    std::vector<int> offeredSoFar()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return offered;
    }
};

class StreamChannel : public ::testing::Test {
protected:
    void SetUp() override { CAssistance::init(2); }
    void TearDown() override { CAssistance::uninit(); }

    TSharedPtr<CStreamChannel> started(int32_t hdlPolicy, int32_t sendMode = ChannelInfo::SendModeNormal)
    {
        UserInfo info;
        info.channelId = 1;
        policy = CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>());
        TSharedPtr<CStreamChannel> channel = CStreamChannel::create(policy);
        ChannelInfo config;
        config.hdlPolicy = hdlPolicy;
        config.keyLevel = 1;
        config.bandwidth = 8000;
        config.sendMode = sendMode;
        EXPECT_EQ(channel->config(config, sink.proc()), 0);
        EXPECT_EQ(channel->start(channel), 0);
        return channel;
    }
    void push(int level, int bytes, int sequence)
    {
        policy->pushFrame(naaFrame(level, bytes, sequence, static_cast<int64_t>(CTime::monotonicMilliseconds())));
    }
    // The bytes of the frames as they reach the reader.
    std::vector<uint8_t> expected(const std::vector<std::pair<int, int>>& frames)
    {
        std::vector<uint8_t> bytes;
        for (const auto& f : frames) {
            CStreamChannel::FramePtr frame = naaFrame(1, f.second, f.first, 0);
            bytes.insert(bytes.end(), frame->getData(), frame->getData() + f.second);
        }
        return bytes;
    }
    std::vector<uint8_t> receive(size_t total)
    {
        std::vector<uint8_t> bytes;
        eventually([&] {
            std::vector<uint8_t> more = sink.pair.drain();
            bytes.insert(bytes.end(), more.begin(), more.end());
            return bytes.size() >= total;
        });
        return bytes;
    }

    PrintCapture capture;
    Sink sink;
    TSharedPtr<INAAPolicy> policy;
};

TEST_F(StreamChannel, WithoutHandlerAFrameGoesInPiecesOf16KiB)
{
    sink.perCall = 16000;
    TSharedPtr<CStreamChannel> channel = started(ChannelInfo::HdlNone);
    push(1, 40000, 1);
    EXPECT_EQ(receive(40000), expected({{1, 40000}}));
    EXPECT_EQ(sink.offeredSoFar(), std::vector<int>({40000, 24000, 8000}));
    channel->close();
}

TEST_F(StreamChannel, SendErrorGivesUpTheRestOfTheFrame)
{
    sink.failures = 1;
    TSharedPtr<CStreamChannel> channel = started(ChannelInfo::HdlNone);
    push(1, 5000, 1);
    push(2, 3000, 2);
    EXPECT_EQ(receive(3000), expected({{2, 3000}}));
    EXPECT_TRUE(capture.contains("drop current frame, send error!"));
    channel->close();
}

TEST_F(StreamChannel, UnsentBytesGoBackToTheHandlerThatSizedTheRun)
{
    const struct {
        int32_t hdlPolicy;
        int32_t sendMode;
    } cases[] = {{ChannelInfo::HdlUniform, ChannelInfo::SendModeNormal},
                 {ChannelInfo::HdlConstrain, ChannelInfo::SendModeNormal},
                 {ChannelInfo::HdlNone, ChannelInfo::SendModeFast},
                 {ChannelInfo::HdlUniform, ChannelInfo::SendModeSync}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hdlPolicy * 10 + c.sendMode);
        sink.perCall = 1000;
        TSharedPtr<CStreamChannel> channel = started(c.hdlPolicy, c.sendMode);
        push(1, 30000, 1);
        push(2, 9000, 2);
        EXPECT_EQ(receive(39000), expected({{1, 30000}, {2, 9000}}));
        channel->close();
    }
}

TEST_F(StreamChannel, UnservedChannelStaysCreated)
{
    CAssistance::uninit();
    UserInfo info;
    info.channelId = 3;
    policy = CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>());
    TSharedPtr<CStreamChannel> channel = CStreamChannel::create(policy);
    ChannelInfo config;
    ASSERT_EQ(channel->config(config, sink.proc()), 0);
    EXPECT_EQ(channel->start(channel), -1);
    CAssistance::init(2);
    EXPECT_EQ(channel->start(channel), 0);
    push(1, 2000, 1);
    EXPECT_EQ(receive(2000), expected({{1, 2000}}));
    channel->close();
}

TEST_F(StreamChannel, PauseStartAndClose)
{
    TSharedPtr<CStreamChannel> channel = started(ChannelInfo::HdlNone);
    EXPECT_EQ(channel->start(channel), 0);
    EXPECT_TRUE(capture.contains("This channel already started!"));
    channel->pause();
    push(1, 1000, 1);
    CThread::sleepMs(40);
    EXPECT_EQ(sink.calls.load(), 0);
    // Frames queued while paused are not sent.
    EXPECT_EQ(channel->start(channel), 0);
    push(1, 1000, 2);
    EXPECT_EQ(receive(1000), expected({{2, 1000}}));
    channel->close();
    int calls = sink.calls;
    push(1, 1000, 3);
    CThread::sleepMs(40);
    EXPECT_EQ(sink.calls.load(), calls);
    EXPECT_TRUE(eventually([] { return CAssistance::channelCount() == 0; }));
}

} // namespace
