// The stream channel on the channel-handler pool, sending its policy's
// frames to a loopback TCP connection through its consume procedure.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "naa/Assistance.h"
#include "naa/NAAPolicyImp.h"
#include "naa/NaaStat.h"
#include "naa/StreamChannel.h"
#include "naa/tests/FunctionLines.h"
#include "naa/tests/NaaTestSupport.h"
#include "streamsvr/transport/TransportStrategy.h"

using namespace Orvik::NetAutoAdaptor;
using Orvik::Infra::CThread;
using Orvik::Infra::CTime;
using Orvik::Memory::TSharedPtr;
using Orvik::Test::CLoopbackPair;
using Orvik::Test::eventually;
using Orvik::Test::listenLoopback;
using Orvik::Test::naaFrame;
using Orvik::Test::readFile;

extern char** environ;

namespace {

// The consume procedure: writes to the loopback writer, at most perCall
// bytes a call, and with a packet size only whole packets of the frame, as
// a datagram writer does; records what each call was offered and took.
struct Sink {
    CLoopbackPair pair;
    std::atomic<int> perCall {1 << 30};
    std::atomic<int> packet {0};
    std::atomic<int> failures {0};
    std::atomic<int> calls {0};
    std::vector<int> offered;
    std::vector<int> taken;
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
        int size = std::min(wanted, perCall.load());
        int frameLeft = frame->getLength() - frame->addSentLength(0);
        if (packet > 0 && size < frameLeft) {
            size -= size % packet;
        }
        ssize_t n = size == 0 ? 0 : send(pair.writer, frame->getData(), static_cast<size_t>(size), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> guard(mutex);
        taken.push_back(static_cast<int>(n));
        return n >= 0 ? static_cast<int>(n) : (errno == EAGAIN ? 0 : -1);
    }
    CStreamChannel::ConsumeProc proc() { return CStreamChannel::ConsumeProc(&Sink::consume, this); }
    std::vector<int> offeredSoFar()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return offered;
    }
    std::vector<int> takenSoFar()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return taken;
    }
};

// The channel-handler threads of this process, by the task ids of /proc.
std::vector<std::string> handlerTasks()
{
    std::vector<std::string> tasks;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return tasks;
    }
    while (dirent* entry = readdir(dir)) {
        std::string task = entry->d_name;
        std::string name;
        std::getline(std::ifstream("/proc/self/task/" + task + "/comm"), name);
        if (name == "ChannelHandler") {
            tasks.push_back(task);
        }
    }
    closedir(dir);
    return tasks;
}

// The times a thread has gone to sleep so far; -1 once it has gone.
long voluntarySwitches(const std::string& task)
{
    std::ifstream status("/proc/self/task/" + task + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// A handler with nothing to send blocks reading its wake timer.
bool blockedInRead(const std::string& task)
{
    std::string call;
    std::ifstream("/proc/self/task/" + task + "/syscall") >> call;
    return call == "0";
}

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

// Guards against a key frame leaving in one burst when its packets are
// longer than its slices: what a slice could not send goes with the next
// one, so the three packets leave one a tick instead of all with the last
// slice.
TEST_F(StreamChannel, UniformSlicesShorterThanAPacketStillSpreadTheFrame)
{
    CAssistance::setSlot(10);
    sink.packet = 4000;
    TSharedPtr<CStreamChannel> channel = started(ChannelInfo::HdlUniform);
    push(1, 12000, 1);
    EXPECT_EQ(receive(12000), expected({{1, 12000}}));
    // A call notes what it took just after sending it.
    std::vector<int> taken;
    EXPECT_TRUE(eventually([&] {
        taken = sink.takenSoFar();
        return std::accumulate(taken.begin(), taken.end(), 0) >= 12000;
    }));
    EXPECT_EQ(*std::max_element(taken.begin(), taken.end()), 4000) << ::testing::PrintToString(taken);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 4000), 3) << ::testing::PrintToString(taken);
    channel->close();
}

TEST_F(StreamChannel, StartBeforeTheHandlersIsABrokenInvariant)
{
    CAssistance::uninit();
    UserInfo info;
    info.channelId = 3;
    policy = CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>());
    TSharedPtr<CStreamChannel> channel = CStreamChannel::create(policy);
    ChannelInfo config;
    ASSERT_EQ(channel->config(config, sink.proc()), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(channel->start(channel), "Please initialize Assistance first");
    CAssistance::init(2);
    EXPECT_EQ(channel->start(channel), 0);
    push(1, 2000, 1);
    EXPECT_EQ(receive(2000), expected({{1, 2000}}));
    channel->close();
}

// The start's lines name the channel record's start, qualified as the
// compiler writes it.
TEST_F(StreamChannel, StartLinesNameTheRecordsStart)
{
    TSharedPtr<CStreamChannel> channel = started(ChannelInfo::HdlNone);
    TSharedPtr<CStreamChannel> other = CStreamChannel::create(policy);
    {
        Orvik::Test::CFunctionLines lines;
        EXPECT_EQ(channel->start(channel), 0);
        EXPECT_EQ(channel->start(other), -1);
        const std::string function = "Orvik::NetAutoAdaptor::CStreamChannel::Internal::start";
        EXPECT_TRUE(lines.has(function, "chn:1,stream:0, This channel already started!")) << lines.text();
        EXPECT_TRUE(lines.has(function, "chn:1,stream:0, different object!")) << lines.text();
    }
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

// The policy settings of the congestion runs: 2 s of queue, 8 KiB of
// data, a 400 ms threshold over 100 ms statistics slots.
NAAConfig congestionConfig(int policy, int resumeSlot)
{
    NAAConfig config;
    config.policy = policy;
    config.maxQueueDelay = 2000;
    config.maxDataLength = 8192;
    config.threshold = 400;
    config.statSlot = 100;
    config.resumeSlot = resumeSlot;
    return config;
}

// A receiver that falls behind, run as a child process: the python reader
// beside these tests, connected to a loopback listener of ours.
class CSlowReader {
public:
    CSlowReader(int rcvbuf, int rate, double slowSeconds, const char* mode, int resetAfter)
        : m_out(std::string("/tmp/naa_reader_") + std::to_string(getpid()) + ".bin")
    {
        sockaddr_in addr;
        int listener = listenLoopback(addr);
        std::string script = std::string(NAA_TEST_DIR) + "/slow_reader.py";
        std::vector<std::string> args = {"/usr/bin/python3",
                                         script,
                                         std::to_string(ntohs(addr.sin_port)),
                                         std::to_string(rcvbuf),
                                         std::to_string(rate),
                                         std::to_string(slowSeconds),
                                         mode,
                                         std::to_string(resetAfter),
                                         m_out};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ);
        writer = accept(listener, nullptr, nullptr);
        ::close(listener);
        int sndbuf = 8192;
        setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
    }
    ~CSlowReader()
    {
        finish(true);
        unlink(m_out.c_str());
    }

    // Ends the sending side and waits for the reader; its bytes.
    std::string finish(bool kill = false)
    {
        if (writer >= 0) {
            ::close(writer);
            writer = -1;
        }
        if (m_pid > 0) {
            if (kill) {
                ::kill(m_pid, SIGKILL);
            }
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        return readFile(m_out);
    }

    int writer = -1;

private:
    std::string m_out;
    pid_t m_pid = -1;
};

// The consume procedure of the end-to-end cases: the socket's answer.
struct SocketSink {
    std::atomic<int> fd {-1};
    std::atomic<int> calls {0};

    int consume(CStreamChannel::FramePtr& frame, int wanted, bool, const UserInfo&)
    {
        ++calls;
        ssize_t n = send(fd, frame->getData(), static_cast<size_t>(wanted), MSG_NOSIGNAL);
        return n >= 0 ? static_cast<int>(n) : (errno == EAGAIN ? 0 : -1);
    }
};

// A stream of 25 frames a second: a key frame (level 1) every 25, the others
// level 2 and 3 in turn, and one audio frame (-11) beside each. Each frame
// starts with its sequence, level, length and group, its bytes follow from
// the sequence.
struct StreamFrame {
    uint32_t sequence;
    int32_t level;
    uint32_t length;
    uint32_t group;
};

CStreamChannel::FramePtr streamFrame(const StreamFrame& header)
{
    Orvik::StreamSvr::CMediaFrame media(header.length, Orvik::StreamSvr::CMediaFrame::memoryPacket);
    media.resize(header.length);
    uint8_t* bytes = media.getBuffer();
    std::memcpy(bytes, &header, sizeof(header));
    for (uint32_t i = sizeof(header); i < header.length; ++i) {
        bytes[i] = static_cast<uint8_t>(header.sequence + i);
    }
    CStreamChannel::FramePtr frame(new Orvik::StreamSvr::CNAAMediaFrameImpl(media));
    frame->setLevel(header.level);
    frame->setSequence(static_cast<int>(header.sequence));
    frame->setPushTime(static_cast<int64_t>(CTime::monotonicMilliseconds()));
    return frame;
}

// The frames in a received byte stream; false at the first frame not whole.
bool parseStream(const std::string& bytes, std::vector<StreamFrame>& frames)
{
    size_t at = 0;
    while (at < bytes.size()) {
        StreamFrame header;
        if (bytes.size() - at < sizeof(header)) {
            return false;
        }
        std::memcpy(&header, bytes.data() + at, sizeof(header));
        if (header.length < sizeof(header) || bytes.size() - at < header.length) {
            return false;
        }
        for (uint32_t i = sizeof(header); i < header.length; ++i) {
            if (static_cast<uint8_t>(bytes[at + i]) != static_cast<uint8_t>(header.sequence + i)) {
                return false;
            }
        }
        frames.push_back(header);
        at += header.length;
    }
    return true;
}

std::vector<std::vector<int>> detailNumbers(const std::string& text, const std::regex& line)
{
    std::vector<std::vector<int>> rows;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        std::vector<int> row;
        for (size_t i = 1; i < it->size(); ++i) {
            row.push_back(std::stoi((*it)[i].str()));
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(StreamChannelCongestion, ReceiverAtHalfRateThenFull)
{
    const struct {
        const char* name;
        int32_t hdlPolicy;
        int32_t sendMode;
    } modes[] = {{"HdlNone fast", ChannelInfo::HdlNone, ChannelInfo::SendModeFast},
                 {"HdlUniform", ChannelInfo::HdlUniform, ChannelInfo::SendModeNormal},
                 {"sync", ChannelInfo::HdlNone, ChannelInfo::SendModeSync}};
    const int fps = 25;
    const uint32_t keyBytes = 24000, otherBytes = 6000, audioBytes = 400;
    const int bytesPerSecond = static_cast<int>(keyBytes + (fps - 1) * otherBytes + fps * audioBytes);
    const int slowSeconds = 10, fastSeconds = 4;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        PrintCapture capture;
        const char* on[] = {"--print", "1"};
        CNaaStat::onConsole(2, on);
        CSlowReader reader(4096, bytesPerSecond / 2, slowSeconds, "read", 0);
        // The pool as the transport strategy sets it up.
        CAssistance::setSlot(5);
        CAssistance::init(2);
        SocketSink sink;
        sink.fd = reader.writer;
        UserInfo info;
        info.channelId = 1;
        TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>());
        ASSERT_EQ(policy->config(congestionConfig(NAAConfig::DropFrame, 20000)), 0);
        TSharedPtr<CStreamChannel> channel = CStreamChannel::create(policy);
        ChannelInfo channelInfo;
        channelInfo.hdlPolicy = mode.hdlPolicy;
        channelInfo.sendMode = mode.sendMode;
        channelInfo.keyLevel = 1;
        ASSERT_EQ(channel->config(channelInfo, CStreamChannel::ConsumeProc(&SocketSink::consume, &sink)), 0);
        ASSERT_EQ(channel->start(channel), 0);

        uint32_t sequence = 0;
        int audioSent = 0;
        uint64_t begin = CTime::monotonicMilliseconds();
        for (int n = 0; n < (slowSeconds + fastSeconds) * fps; ++n) {
            uint64_t due = begin + static_cast<uint64_t>(n) * 1000 / fps;
            while (CTime::monotonicMilliseconds() < due) {
                CThread::sleepMs(1);
            }
            int inGroup = n % fps;
            StreamFrame video = {sequence++, inGroup == 0 ? 1 : (inGroup % 2 == 1 ? 2 : 3),
                                 inGroup == 0 ? keyBytes : otherBytes, static_cast<uint32_t>(n / fps)};
            policy->pushFrame(streamFrame(video));
            StreamFrame audio = {sequence++, -11, audioBytes, static_cast<uint32_t>(n / fps)};
            policy->pushFrame(streamFrame(audio));
            ++audioSent;
        }
        EXPECT_TRUE(eventually([&] { return policy->getCount(0) == 0; }, 20000));
        // Sends the last frame's remaining bytes, then the reader sees the end.
        CThread::sleepMs(200);
        channel->close();
        EXPECT_TRUE(eventually([] { return CAssistance::channelCount() == 0; }));
        CAssistance::uninit();
        const char* off[] = {"--print", "0"};
        CNaaStat::onConsole(2, off);
        std::string text = capture.text();

        std::vector<StreamFrame> frames;
        EXPECT_TRUE(parseStream(reader.finish(), frames));
        int audio = 0;
        int64_t lastVideo = -1, lastAudio = -1;
        std::set<uint32_t> keys;
        std::map<uint32_t, int> levelTwoSeen;
        bool broken = false;
        for (const StreamFrame& f : frames) {
            int64_t& last = f.level == -11 ? lastAudio : lastVideo;
            EXPECT_GT(static_cast<int64_t>(f.sequence), last);
            last = f.sequence;
            if (f.level == -11) {
                ++audio;
                continue;
            }
            if (f.level == 1) {
                keys.insert(f.group);
            }
            EXPECT_TRUE(keys.count(f.group) == 1) << "frame " << f.sequence << " without its key frame";
            if (f.level == 2) {
                // The k-th level-2 frame of a group is its k-th level-2 frame sent.
                int index = static_cast<int>((f.sequence / 2) % fps) / 2;
                broken |= index != levelTwoSeen[f.group]++;
            }
        }
        EXPECT_EQ(audio, audioSent);
        EXPECT_FALSE(broken) << "a group's level-2 frames are not a run from its start";
        EXPECT_LT(frames.size(), static_cast<size_t>(2 * audioSent)) << "nothing was dropped";

        // Levels: up at once, down one step per evaluation.
        std::vector<std::vector<int>> levels =
            detailNumbers(text, std::regex("delay:(\\d+),oldLevel:(\\d),newLevel:(\\d)"));
        ASSERT_FALSE(levels.empty());
        int top = 0;
        for (const std::vector<int>& row : levels) {
            EXPECT_GE(row[2], row[1] - 1);
            top = std::max(top, row[2]);
        }
        EXPECT_EQ(top, 4);
        EXPECT_LT(levels.back()[0], 400);
        // Within each drop round level 3 goes before 2 before 1.
        std::regex cut("stream\\d+,level:(\\d+), dataLen:\\d+,queueSize:\\d+,drop:(\\d+)");
        std::regex round("needDrop:");
        int previous = 99;
        bool levelThreeCut = false;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, cut) && std::stoi(m[2].str()) > 0) {
                int level = std::stoi(m[1].str());
                EXPECT_LE(level, previous) << line;
                previous = level;
                levelThreeCut |= level == 3;
            } else if (std::regex_search(line, round)) {
                previous = 99;
            }
        }
        EXPECT_TRUE(levelThreeCut);
    }
}

TEST(StreamChannelCongestion, ReceiverVanishes)
{
    const char* modes[] = {"reset", "stall"};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        PrintCapture capture;
        // Gone in the middle of the first key frame.
        CSlowReader reader(4096, 100000, 1, mode, 10000);
        CAssistance::setSlot(5);
        CAssistance::init(2);
        SocketSink sink;
        sink.fd = reader.writer;
        UserInfo info;
        info.channelId = 2;
        TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>());
        TSharedPtr<CStreamChannel> channel = CStreamChannel::create(policy);
        ChannelInfo channelInfo;
        channelInfo.sendMode = ChannelInfo::SendModeFast;
        ASSERT_EQ(channel->config(channelInfo, CStreamChannel::ConsumeProc(&SocketSink::consume, &sink)), 0);
        ASSERT_EQ(channel->start(channel), 0);
        uint32_t sequence = 0;
        for (int n = 0; n < 3 * 25; ++n) {
            StreamFrame video = {sequence++, n % 25 == 0 ? 1 : 2, n % 25 == 0 ? 24000u : 6000u, 0};
            policy->pushFrame(streamFrame(video));
            StreamFrame audio = {sequence++, -11, 400, 0};
            policy->pushFrame(streamFrame(audio));
            CThread::sleepMs(40);
        }
        channel->close();
        int calls = sink.calls;
        policy->pushFrame(streamFrame({sequence++, 1, 1000, 0}));
        CThread::sleepMs(50);
        EXPECT_EQ(sink.calls.load(), calls);
        EXPECT_TRUE(eventually([] { return CAssistance::channelCount() == 0; }));
        CAssistance::uninit();
        if (std::string(mode) == "reset") {
            EXPECT_TRUE(capture.contains("drop current frame, send error!"));
        }
    }
}

// A handler asleep beside its idle channel serves a channel added to it:
// the adding wakes it for its next slot.
TEST_F(StreamChannel, ChannelAddedToASleepingHandlerIsServed)
{
    TSharedPtr<CStreamChannel> channel = started(ChannelInfo::HdlNone);
    // A thread names itself as it starts.
    std::vector<std::string> tasks;
    ASSERT_TRUE(eventually([&] {
        tasks = handlerTasks();
        return tasks.size() == 1;
    }));
    ASSERT_TRUE(eventually([&] { return blockedInRead(tasks[0]); }));
    struct Probe {
        std::atomic<int> ticks {0};
        int proc(int& keep)
        {
            keep = ++ticks < 3 ? 1 : 0;
            return 0;
        }
    } probe;
    // Id 3 is served by the stream channel's handler, as id 1 is.
    ASSERT_EQ(CAssistance::addChannel(3, {}, ChannelProc(&Probe::proc, &probe), ChannelDumpProc()), 0);
    EXPECT_TRUE(eventually([&] { return probe.ticks >= 3; }));
    push(1, 1000, 1);
    EXPECT_EQ(receive(1000), expected({{1, 1000}}));
    channel->close();
    EXPECT_TRUE(eventually([] { return CAssistance::channelCount() == 0; }));
}

// A policy that queues a frame of its own during the handler's look at it:
// the nth look after a frame was taken reads the queue empty, and the frame
// lands right after it, as a push from another thread may. The frames
// queued so are taken in turn, each setting up the next, up to a count.
class CPushInTheLook : public INAAPolicy {
public:
    CPushInTheLook(const TSharedPtr<INAAPolicy>& inner, int look, int frames)
        : m_inner(inner), m_look(look), m_left(frames)
    {
    }

    int config(const NAAConfig& config) override { return m_inner->config(config); }
    int pushFrame(const FramePtr& frame) override { return m_inner->pushFrame(frame); }
    int popFrame(FramePtr& frame) override
    {
        int result = m_inner->popFrame(frame);
        if (result == 0) {
            m_looks = 0;
        }
        return result;
    }
    int peekFrame(FramePtr& frame) override { return m_inner->peekFrame(frame); }
    void setPushFrameProc(const PopFrameProc& proc) override { m_inner->setPushFrameProc(proc); }
    int32_t getCount(int level) override { return m_inner->getCount(level); }
    int32_t getLength(int level) override { return m_inner->getLength(level); }
    int64_t getQueueDelay() override { return m_inner->getQueueDelay(); }
    void reset() override { m_inner->reset(); }
    void setBandWidthProc(const BandwidthProc& proc) override { m_inner->setBandWidthProc(proc); }
    void setUserData(void* userData) override { m_inner->setUserData(userData); }
    void* getUserData() override { return m_inner->getUserData(); }
    void setShieldLevel(int level) override { m_inner->setShieldLevel(level); }
    void dump() override { m_inner->dump(); }
    void setAlgorithm(int32_t flags) override { m_inner->setAlgorithm(flags); }
    void getBitrate(int32_t& inRate, int32_t& outRate) override { m_inner->getBitrate(inRate, outRate); }
    void getUserInfo(UserInfo& info) override { m_inner->getUserInfo(info); }
    void getConfig(NAAConfig& config) override { m_inner->getConfig(config); }
    int32_t getFps() override { return m_inner->getFps(); }
    int setSyncProc(const SyncProc& proc) override { return m_inner->setSyncProc(proc); }
    void setFrameWake(const FrameWakeProc& proc) override { m_inner->setFrameWake(proc); }
    bool mayHaveFrames() const override
    {
        bool result = m_inner->mayHaveFrames();
        if (++m_looks == m_look && !result && m_left > 0) {
            int sequence = ++m_queued;
            --m_left;
            m_inner->pushFrame(naaFrame(1, 1000, sequence, static_cast<int64_t>(CTime::monotonicMilliseconds())));
        }
        return result;
    }

    // The frames queued during looks so far; the first has sequence 1.
    int queued() const { return m_queued; }

private:
    TSharedPtr<INAAPolicy> m_inner;
    const int m_look;
    // Counted from a frame taken: none before the first.
    mutable std::atomic<int> m_looks {1 << 20};
    mutable std::atomic<int> m_left;
    mutable std::atomic<int> m_queued {0};
};

// A frame queued while the handler goes to sleep: just after its pass found
// the channel idle (look 1), or during its last look before it sleeps
// (look 2). Either way the frame leaves at a later slot; a handler that
// slept on with it would leave the rest of the chain unsent.
TEST_F(StreamChannel, FramesQueuedAsTheHandlerGoesToSleepAreSent)
{
    CAssistance::setSlot(1);
    for (int look : {1, 2}) {
        SCOPED_TRACE(look);
        const int frames = 20;
        UserInfo info;
        info.channelId = 1;
        CPushInTheLook* racing = new CPushInTheLook(CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>()), look, frames);
        policy = TSharedPtr<INAAPolicy>(racing);
        TSharedPtr<CStreamChannel> channel = CStreamChannel::create(policy);
        ASSERT_EQ(channel->config(ChannelInfo(), sink.proc()), 0);
        ASSERT_EQ(channel->start(channel), 0);
        // The first frame comes from here; each taken frame queues the next.
        policy->pushFrame(naaFrame(1, 1000, 0, static_cast<int64_t>(CTime::monotonicMilliseconds())));
        std::vector<std::pair<int, int>> sent;
        for (int n = 0; n <= frames; ++n) {
            sent.push_back({n, 1000});
        }
        EXPECT_EQ(receive((frames + 1) * 1000), expected(sent));
        EXPECT_EQ(racing->queued(), frames);
        channel->close();
        ASSERT_TRUE(eventually([] { return CAssistance::channelCount() == 0; }));
        policy = TSharedPtr<INAAPolicy>();
    }
}

// Strategies set up as the server's sessions set them up, and no frame: the
// handler threads sleep, where at 5 ms passes each would wake 400 times in
// two seconds. A loaded machine only makes fewer wake-ups. The pool then
// goes while they sleep.
TEST(IdleHandlers, StrategiesWithoutFramesLeaveTheHandlerThreadsAsleep)
{
    using Orvik::StreamSvr::CTransportStrategy;
    struct NoFrames {
        int consume(CStreamChannel::FramePtr&, int wanted, bool, const UserInfo&) { return wanted; }
    } sink;
    ASSERT_EQ(CTransportStrategy::globalInit(8, 1, 0, 5), 0);
    std::vector<std::unique_ptr<CTransportStrategy>> strategies;
    for (int i = 0; i < 16; ++i) {
        strategies.emplace_back(new CTransportStrategy);
        ASSERT_EQ(strategies.back()->init(0, ChannelInfo::HdlNone), 0);
        ASSERT_EQ(strategies.back()->setFrameCallback(CTransportStrategy::FrameCallback(&NoFrames::consume, &sink)),
                  0);
        ASSERT_EQ(strategies.back()->Start(), 0);
    }
    // 16 strategies in a row give each handler two; a thread names itself
    // as it starts.
    std::vector<std::string> tasks;
    ASSERT_TRUE(eventually([&] {
        tasks = handlerTasks();
        return tasks.size() == 8;
    })) << tasks.size();
    std::vector<long> before;
    for (const std::string& task : tasks) {
        before.push_back(voluntarySwitches(task));
    }
    CThread::sleepMs(2000);
    for (size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_LE(voluntarySwitches(tasks[i]) - before[i], 3) << "handler thread " << tasks[i];
    }
    EXPECT_EQ(CTransportStrategy::globalUninit(), 0);
    EXPECT_TRUE(handlerTasks().empty());
    for (std::unique_ptr<CTransportStrategy>& strategy : strategies) {
        strategy->close();
    }
}

// Two threads push into one synchronous channel, as media and RTCP do on an
// independent transport channel: one sends while the other's push finds the
// policy released.
TEST_F(StreamChannel, TwoThreadsPushIntoASynchronousChannel)
{
    TSharedPtr<CStreamChannel> channel = started(ChannelInfo::HdlNone, ChannelInfo::SendModeSync);
    const int perThread = 300;
    auto pushing = [this](int first) {
        for (int i = 0; i < perThread; ++i) {
            push(-11, 3000, first + i);
        }
    };
    std::thread one(pushing, 0);
    std::thread two(pushing, perThread);
    size_t total = 0;
    eventually([&] {
        total += sink.pair.drain().size();
        return total >= 2u * perThread * 3000;
    });
    one.join();
    two.join();
    EXPECT_EQ(total, 2u * perThread * 3000);
    channel->close();
}

// The passes leave out channels with nothing to send. Each thread pushes to
// its own channel one frame at a time and waits for it, so that every push
// finds the channel idle and races the passes on a 1 ms grid; frames sent in
// several pieces, over passes or after a synchronous send, keep the channel
// served until they are out. Every frame arrives whole and in order.
TEST_F(StreamChannel, PushesToIdleChannelsRacingThePassesAreAllSent)
{
    const struct {
        int32_t hdlPolicy;
        int32_t sendMode;
        int perCall;
    } cases[] = {{ChannelInfo::HdlNone, ChannelInfo::SendModeNormal, 1 << 30},
                 {ChannelInfo::HdlNone, ChannelInfo::SendModeNormal, 700},
                 {ChannelInfo::HdlNone, ChannelInfo::SendModeFast, 700},
                 {ChannelInfo::HdlNone, ChannelInfo::SendModeSync, 700},
                 {ChannelInfo::HdlUniform, ChannelInfo::SendModeNormal, 1 << 30},
                 {ChannelInfo::HdlConstrain, ChannelInfo::SendModeSync, 1 << 30}};
    const int count = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
    const int frames = 150;
    const int bytes = 2100;
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<TSharedPtr<INAAPolicy>> policies;
    std::vector<TSharedPtr<CStreamChannel>> channels;
    for (int i = 0; i < count; ++i) {
        sinks.emplace_back(new Sink);
        sinks.back()->perCall = cases[i].perCall;
        UserInfo info;
        info.channelId = i + 1;
        policies.push_back(CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>()));
        channels.push_back(CStreamChannel::create(policies.back()));
        ChannelInfo config;
        config.hdlPolicy = cases[i].hdlPolicy;
        config.keyLevel = 1;
        config.bandwidth = 8000;
        config.sendMode = cases[i].sendMode;
        ASSERT_EQ(channels.back()->config(config, sinks.back()->proc()), 0);
        ASSERT_EQ(channels.back()->start(channels.back()), 0);
    }
    // After the synchronous channels' 50 ms.
    CAssistance::setSlot(1);
    std::vector<std::vector<uint8_t>> received(count);
    std::vector<int> whole(count, 0);
    std::vector<std::thread> pushers;
    for (int i = 0; i < count; ++i) {
        pushers.emplace_back([&, i] {
            for (int n = 0; n < frames; ++n) {
                policies[i]->pushFrame(naaFrame(1, bytes, n, static_cast<int64_t>(CTime::monotonicMilliseconds())));
                bool arrived = eventually(
                    [&] {
                        std::vector<uint8_t> more = sinks[i]->pair.drain();
                        received[i].insert(received[i].end(), more.begin(), more.end());
                        return received[i].size() >= static_cast<size_t>(n + 1) * bytes;
                    },
                    60000);
                if (!arrived) {
                    return;
                }
                whole[i] = n + 1;
            }
        });
    }
    for (std::thread& pusher : pushers) {
        pusher.join();
    }
    std::vector<std::pair<int, int>> all;
    for (int n = 0; n < frames; ++n) {
        all.push_back({n, bytes});
    }
    std::vector<uint8_t> want = expected(all);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(whole[i], frames);
        EXPECT_TRUE(received[i] == want);
        channels[i]->close();
    }
    EXPECT_TRUE(eventually([] { return CAssistance::channelCount() == 0; }));
}

// The encoder's rate steps of one stream, from the adjuster's lines.
struct RateStep {
    int bandwidth, min, max, oldRate, newRate;
};

std::vector<RateStep> rateSteps(const std::string& text)
{
    std::vector<RateStep> steps;
    std::regex line("bandwidth:(\\d+),min:(\\d+),max:(\\d+),oldBitrate:(\\d+),newBitrate:(\\d+)");
    for (const std::vector<int>& row : detailNumbers(text, line)) {
        steps.push_back({row[0], row[1], row[2], row[3], row[4]});
    }
    return steps;
}

// A stream whose encoder makes frames at the rate last written, sent through
// a receiver that takes 1000 kbit/s for ten seconds and then all.
TEST(StreamChannelCongestion, BitRateFollowsTheThrottle)
{
    const int fps = 25;
    const int configured = 4000, minimum = 500, throttleKbps = 1000;
    const int slowSeconds = 10, fastSeconds = 10;
    for (bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "refusing encoder" : "encoder");
        PrintCapture capture;
        CSlowReader reader(4096, throttleKbps * 1024 / 8, slowSeconds, "read", 0);
        CAssistance::setSlot(5);
        CAssistance::init(2);
        SocketSink sink;
        sink.fd = reader.writer;
        Orvik::Test::CTestEncoder* encoder = new Orvik::Test::CTestEncoder(configured, minimum);
        TSharedPtr<IEncodeConfig> shared(encoder);
        UserInfo info;
        info.channelId = 3;
        info.uid = 8001;
        TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(info, shared);
        encoder->refuse(refusing);
        ASSERT_EQ(policy->config(congestionConfig(NAAConfig::DropFrame | NAAConfig::AdjustBitrate, 500)), 0);
        TSharedPtr<CStreamChannel> channel = CStreamChannel::create(policy);
        ChannelInfo channelInfo;
        channelInfo.sendMode = ChannelInfo::SendModeFast;
        ASSERT_EQ(channel->config(channelInfo, CStreamChannel::ConsumeProc(&SocketSink::consume, &sink)), 0);
        ASSERT_EQ(channel->start(channel), 0);
        uint32_t sequence = 0;
        uint64_t begin = CTime::monotonicMilliseconds();
        size_t throttled = 0;
        for (int n = 0; n < (slowSeconds + fastSeconds) * fps; ++n) {
            uint64_t due = begin + static_cast<uint64_t>(n) * 1000 / fps;
            while (CTime::monotonicMilliseconds() < due) {
                CThread::sleepMs(1);
            }
            if (n == slowSeconds * fps) {
                throttled = encoder->written().size();
            }
            uint32_t bytes = static_cast<uint32_t>(encoder->current() * 1024 / 8 / fps);
            policy->pushFrame(streamFrame({sequence++, n % fps == 0 ? 1 : 2, bytes, 0}));
        }
        channel->close();
        EXPECT_TRUE(eventually([] { return CAssistance::channelCount() == 0; }));
        CAssistance::uninit();
        policy = TSharedPtr<INAAPolicy>();
        std::vector<int32_t> written = encoder->written();
        if (refusing) {
            EXPECT_TRUE(written.empty());
            continue;
        }
        std::vector<RateStep> steps = rateSteps(capture.text());
        ASSERT_GT(throttled, 0u) << "no lower rate under the throttle";
        bool lowered = false;
        for (const RateStep& step : steps) {
            EXPECT_GE(step.newRate, minimum);
            EXPECT_LE(step.newRate, configured);
            if (step.newRate < step.oldRate) {
                lowered = true;
                EXPECT_LE(step.newRate, std::max(step.bandwidth * 15 / 16, minimum));
            }
        }
        EXPECT_TRUE(lowered);
        // Freed: step by step back to the configured rate.
        ASSERT_GT(written.size(), throttled + 1);
        for (size_t i = throttled + 1; i < written.size(); ++i) {
            EXPECT_GT(written[i], written[i - 1]);
        }
        EXPECT_EQ(written.back(), configured);
    }
}

// Two streams of one uid under one throttle each, with spaced increases for
// the least loaded only: once both readers take everything, every increase
// goes to the stream whose load is not above the other's.
TEST(StreamChannelCongestion, StreamsOfOneUidRaiseOneAtATime)
{
    const int fps = 25;
    const int configured = 4000, minimum = 500, throttleKbps = 1000;
    const int slowSeconds = 8, fastSeconds = 16;
    PrintCapture capture;
    struct Stream {
        std::unique_ptr<CSlowReader> reader;
        SocketSink sink;
        Orvik::Test::CTestEncoder* encoder = nullptr;
        TSharedPtr<INAAPolicy> policy;
        TSharedPtr<CStreamChannel> channel;
    } streams[2];
    CAssistance::setSlot(5);
    CAssistance::init(2);
    for (int i = 0; i < 2; ++i) {
        Stream& s = streams[i];
        s.reader.reset(new CSlowReader(4096, throttleKbps * 1024 / 8, slowSeconds, "read", 0));
        s.sink.fd = s.reader->writer;
        s.encoder = new Orvik::Test::CTestEncoder(configured, minimum);
        UserInfo info;
        info.channelId = 10 + i;
        info.uid = 8002;
        s.policy = CNAAPolicyImp::create(info, TSharedPtr<IEncodeConfig>(s.encoder));
        ASSERT_EQ(s.policy->config(congestionConfig(NAAConfig::DropFrame | NAAConfig::AdjustBitrate, 500)), 0);
        s.policy->setAlgorithm(ALG_SLOWRESUME | ALG_FORCESYNC);
        s.channel = CStreamChannel::create(s.policy);
        ChannelInfo channelInfo;
        channelInfo.sendMode = ChannelInfo::SendModeFast;
        ASSERT_EQ(s.channel->config(channelInfo, CStreamChannel::ConsumeProc(&SocketSink::consume, &s.sink)), 0);
        ASSERT_EQ(s.channel->start(s.channel), 0);
    }
    uint32_t sequence = 0;
    uint64_t begin = CTime::monotonicMilliseconds();
    for (int n = 0; n < (slowSeconds + fastSeconds) * fps; ++n) {
        uint64_t due = begin + static_cast<uint64_t>(n) * 1000 / fps;
        while (CTime::monotonicMilliseconds() < due) {
            CThread::sleepMs(1);
        }
        for (Stream& s : streams) {
            uint32_t bytes = static_cast<uint32_t>(s.encoder->current() * 1024 / 8 / fps);
            s.policy->pushFrame(streamFrame({sequence++, n % fps == 0 ? 1 : 2, bytes, 0}));
        }
    }
    for (Stream& s : streams) {
        s.channel->close();
    }
    EXPECT_TRUE(eventually([] { return CAssistance::channelCount() == 0; }));
    CAssistance::uninit();
    for (Stream& s : streams) {
        s.policy = TSharedPtr<INAAPolicy>();
    }

    // The rate lines in order, by channel.
    std::regex line("chn:(\\d+),stream:\\d+, bandwidth:\\d+,min:\\d+,max:\\d+,oldBitrate:(\\d+),newBitrate:(\\d+)");
    std::vector<std::vector<int>> steps = detailNumbers(capture.text(), line);
    size_t lastDecrease = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i][2] < steps[i][1]) {
            lastDecrease = i + 1;
        }
    }
    ASSERT_GT(lastDecrease, 0u) << "no stream was lowered";
    int rate[2] = {configured, configured};
    int increases = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        int self = steps[i][0] - 10;
        if (i >= lastDecrease) {
            ++increases;
            // Loads in whole percent of the range, as the group compares them.
            auto load = [&](int r) { return (r - minimum) * 100 / (configured - minimum); };
            EXPECT_LE(load(steps[i][1]), load(rate[1 - self]))
                << "channel " << steps[i][0] << " raised above the other";
        }
        rate[self] = steps[i][2];
    }
    EXPECT_GT(increases, 2);
    EXPECT_EQ(rate[0], configured);
    EXPECT_EQ(rate[1], configured);
}

} // namespace
