// The fan-out buffer and its senders over real TCP connections on loopback,
// inside the test program's own network namespace.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "ReactorSupport.h"
#include "StreamPair.h"
#include "base/Infra3/Print.h"
#include "base/tests/PrintCapture.h"
#include "net/NetFramework/MediaBuffer.h"
#include "net/NetFramework/MediaStreamSender.h"
#include "net/NetFramework/SimulatorStream.h"

using namespace Orvik::NetFramework;

namespace {

std::atomic<int> s_livePackets{0};

std::atomic<uint64_t> s_nowMs{1000000};

uint64_t testClock()
{
    return s_nowMs;
}

// A producer's packet: owns its bytes, counts itself.
class TestPacket : public CMediaPacket {
public:
    explicit TestPacket(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) { ++s_livePackets; }
    ~TestPacket() override { --s_livePackets; }
    void release() override { delete this; }
    uint8_t* getPacketBuffer() override { return m_bytes.data(); }
    int length() const { return static_cast<int>(m_bytes.size()); }

private:
    std::vector<uint8_t> m_bytes;
};

const int headerBytes = 10;
const uint8_t frameMagic = 0xFE;

uint8_t patternByte(uint32_t sequence, size_t i)
{
    return static_cast<uint8_t>(sequence * 31 + i * 7);
}

// Frame bytes: a magic byte, sequence, total length, key flag, then a pattern.
std::vector<uint8_t> frameBytes(uint32_t sequence, uint32_t length, bool key)
{
    std::vector<uint8_t> bytes(length);
    bytes[0] = frameMagic;
    memcpy(bytes.data() + 1, &sequence, 4);
    memcpy(bytes.data() + 5, &length, 4);
    bytes[9] = key ? 1 : 0;
    for (size_t i = headerBytes; i < length; ++i) {
        bytes[i] = patternByte(sequence, i);
    }
    return bytes;
}

// Puts one frame as `pieces` packets.
void putFrame(CMediaBuffer& buffer, uint32_t sequence, uint32_t length, bool key, int channel = 0, int pieces = 3)
{
    std::vector<uint8_t> bytes = frameBytes(sequence, length, key);
    size_t step = bytes.size() / static_cast<size_t>(pieces) + 1;
    int word = (channel << 24) | (key ? 1 : 10);
    for (size_t at = 0; at < bytes.size(); at += step) {
        size_t n = std::min(step, bytes.size() - at);
        TestPacket* p = new TestPacket(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                                            bytes.begin() + static_cast<long>(at + n)));
        buffer.put_packet(p, p->length(), at + n == bytes.size(), word);
    }
}

// An empty frame: `packets` packets of no bytes, the last one ending it.
void putEmptyFrame(CMediaBuffer& buffer, bool key, int packets)
{
    for (int i = 0; i < packets; ++i) {
        TestPacket* p = new TestPacket({});
        buffer.put_packet(p, 0, i == packets - 1, key ? 1 : 10);
    }
}

// Reads one connection and checks that it carries whole, intact frames.
class FrameReader {
public:
    explicit FrameReader(int handle) : m_handle(handle) {}
    ~FrameReader() { stop(); }

    void start()
    {
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        m_running = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::vector<uint32_t> sequences()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sequences;
    }
    std::vector<bool> keys()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_keys;
    }
    bool received(uint32_t sequence)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return !m_sequences.empty() && m_sequences.back() >= sequence;
    }
    bool intact() const { return m_intact; }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_text;
    }

    // Reads what is there now, on the caller's thread.
    void readOnce(int timeoutMs)
    {
        struct pollfd fd = {m_handle, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) != 1) {
            return;
        }
        char chunk[65536];
        ssize_t n = recv(m_handle, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            consume(reinterpret_cast<uint8_t*>(chunk), static_cast<size_t>(n));
        }
    }

private:
    void run()
    {
        while (m_running) {
            readOnce(5);
        }
    }

    void consume(const uint8_t* data, size_t n)
    {
        m_pending.insert(m_pending.end(), data, data + n);
        size_t at = 0;
        std::lock_guard<std::mutex> guard(m_lock);
        while (m_pending.size() - at >= headerBytes) {
            // Side data is text between frames.
            if (m_pending[at] != frameMagic) {
                m_text.push_back(static_cast<char>(m_pending[at++]));
                continue;
            }
            uint32_t sequence, length;
            memcpy(&sequence, &m_pending[at + 1], 4);
            memcpy(&length, &m_pending[at + 5], 4);
            if (length < headerBytes || length > (1u << 24)) {
                m_intact = false;
                return;
            }
            if (m_pending.size() - at < length) {
                break;
            }
            for (size_t i = headerBytes; i < length; ++i) {
                if (m_pending[at + i] != patternByte(sequence, i)) {
                    m_intact = false;
                }
            }
            m_sequences.push_back(sequence);
            m_keys.push_back(m_pending[at + 9] != 0);
            at += length;
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(at));
    }

    int m_handle;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::vector<uint8_t> m_pending;
    std::mutex m_lock;
    std::vector<uint32_t> m_sequences;
    std::vector<bool> m_keys;
    std::string m_text;
    std::atomic<bool> m_intact{true};
};

// One window's share of 1 Mbit/s.
const uint32_t throttledWindow = (1u << 20) / 8;

// One receiver: a TCP pair whose accepted side the sender writes.
struct Receiver {
    NetTest::StreamPair pair;
    std::unique_ptr<CSimulatorStream> throttled;
    CMediaStreamSender* sender = nullptr;
    std::unique_ptr<FrameReader> reader;
    std::vector<int64_t> sent;

    void open()
    {
        pair.connect("127.0.0.1");
        sender = CMediaStreamSender::Create();
        sender->SetStream(pair.server.get());
        reader.reset(new FrameReader(pair.client.GetHandle()));
    }
    // The sender writes at 1 Mbit/s on the test clock, which stands still
    // until a test moves it.
    void throttle()
    {
        throttled.reset(new CSimulatorStream(CSimulatorStream::ClockProc(&testClock)));
        throttled->SetStream(pair.server.get());
        throttled->SetRate(1);
        sender->SetStream(throttled.get());
    }
    // Every frame the sender reports sent, as its value * 100000 + its size.
    void recordSent() { sender->SetFrameSentCallback(CMediaStreamSender::FrameSentProc(&Receiver::onSent, this)); }
    void onSent(CFrameTag*, int value, int64_t size) { sent.push_back(value * 100000 + size); }
    void close(CMediaBuffer& buffer)
    {
        reader->stop();
        buffer.del_sender(sender);
        sender->DetachStream();
        sender->Close();
    }
};

class MediaBufferTest : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        if (IsSkipped()) {
            return;
        }
        NetTest::startReactor();
        Orvik::Infra::setPrintLevel(2);
    }
    void TearDown() override
    {
        Orvik::Infra::setPrintLevel(3);
        EXPECT_EQ(s_livePackets.load(), 0);
    }
};

} // namespace

TEST_F(MediaBufferTest, FansOutByteExactAndASlowReceiverResyncsAtAKeyFrame)
{
    const uint32_t frameSize = 6000;
    const int keyEvery = 20;
    Receiver r[3];
    {
        CMediaBuffer buffer;
        for (Receiver& x : r) {
            x.open();
            buffer.add_sender(x.sender);
        }
        // The third one reads nothing at first, through small socket buffers.
        r[2].pair.server->SetSockSendBuf(4096);
        r[2].pair.client.SetSockRecvBuf(4096);
        r[0].reader->start();
        r[1].reader->start();
        const uint32_t total = 200;
        for (uint32_t seq = 0; seq < total; ++seq) {
            if (seq == 80) {
                r[2].reader->start();
            }
            putFrame(buffer, seq, frameSize + seq, seq % keyEvery == 0);
            // Receivers that read never fall behind: each frame is awaited;
            // the slow one is awaited once it is back on a key frame.
            ASSERT_TRUE(NetTest::eventually([&] {
                buffer.Flush();
                bool slowDone = seq < 100 || r[2].reader->received(seq);
                return r[0].reader->received(seq) && r[1].reader->received(seq) && slowDone;
            }));
        }
        ASSERT_TRUE(NetTest::eventually([&] {
            buffer.Flush();
            return r[2].reader->received(total - 1);
        }));
        for (int i = 0; i < 2; ++i) {
            std::vector<uint32_t> got = r[i].reader->sequences();
            ASSERT_EQ(got.size(), total) << "receiver " << i;
            for (uint32_t s = 0; s < total; ++s) {
                ASSERT_EQ(got[s], s);
            }
            EXPECT_TRUE(r[i].reader->intact());
        }
        std::vector<uint32_t> slow = r[2].reader->sequences();
        std::vector<bool> keys = r[2].reader->keys();
        EXPECT_TRUE(r[2].reader->intact());
        EXPECT_EQ(slow.front(), 0u);
        int gaps = 0;
        for (size_t i = 1; i < slow.size(); ++i) {
            ASSERT_GT(slow[i], slow[i - 1]);
            if (slow[i] != slow[i - 1] + 1) {
                ++gaps;
                EXPECT_TRUE(keys[i]) << "resumed at non-key frame " << slow[i];
            }
        }
        EXPECT_GT(gaps, 0);
        // Caught up: the tail of the stream arrives whole.
        ASSERT_GE(slow.size(), 40u);
        EXPECT_EQ(slow[slow.size() - 40], total - 40);
        EXPECT_LT(slow.size(), total);
        for (Receiver& x : r) {
            x.close(buffer);
        }
    }
}

TEST_F(MediaBufferTest, ALateSenderStartsAtTheNextKeyFrame)
{
    Receiver r;
    r.open();
    r.reader->start();
    Receiver first;
    first.open();
    CMediaBuffer buffer;
    buffer.add_sender(first.sender);
    putFrame(buffer, 0, 100, true);
    putFrame(buffer, 1, 100, false);
    buffer.add_sender(r.sender);
    putFrame(buffer, 2, 100, false);
    putFrame(buffer, 3, 100, true);
    putFrame(buffer, 4, 100, false);
    ASSERT_TRUE(NetTest::eventually([&] { return r.reader->received(4); }));
    EXPECT_EQ(r.reader->sequences(), (std::vector<uint32_t>{3, 4}));
    r.close(buffer);
    first.close(buffer);
}

TEST_F(MediaBufferTest, ChannelsSideDataAndSentFrames)
{
    struct Case {
        const char* name;
        int enable;  // -2: leave the default
        int disable; // -1: none
        std::vector<uint32_t> expected;
    } cases[] = {
        {"all channels", -2, -1, {0, 1, 2, 3}},
        {"channel 1 only", 1, -1, {1, 3}},
        {"channel 1 disabled", -2, 1, {0, 2}},
        {"all again", -1, -1, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        r.open();
        r.reader->start();
        CMediaBuffer buffer;
        if (c.enable != -2) {
            r.sender->EnableChannel(1);
            if (c.enable == -1) {
                r.sender->EnableChannel(-1);
            }
        }
        if (c.disable >= 0) {
            r.sender->DisableChannel(c.disable);
        }
        r.recordSent();
        buffer.add_sender(r.sender);
        EXPECT_TRUE(r.sender->put_other_data("Hello", 5));
        std::string tooMuch(CMediaStreamSender::sideBufferSize, 'x');
        EXPECT_FALSE(r.sender->put_other_data(tooMuch.data(), static_cast<int>(tooMuch.size())));
        // A length near the int limit must not wrap past the room check.
        EXPECT_FALSE(r.sender->put_other_data(tooMuch.data(), INT_MAX));
        for (uint32_t seq = 0; seq < 4; ++seq) {
            buffer.SetFrameTag(nullptr, static_cast<int>(seq));
            putFrame(buffer, seq, 200 + seq, true, static_cast<int>(seq % 2));
        }
        ASSERT_TRUE(NetTest::eventually([&] { return r.reader->received(c.expected.back()); }));
        EXPECT_EQ(r.reader->sequences(), c.expected);
        EXPECT_EQ(r.reader->text(), "Hello");
        std::vector<int64_t> expectedSent;
        for (uint32_t seq : c.expected) {
            expectedSent.push_back(seq * 100000 + 200 + seq);
        }
        EXPECT_EQ(r.sent, expectedSent);
        r.close(buffer);
    }
}

TEST_F(MediaBufferTest, AFailedSocketDropsTheSenderAndTellsItsOwnerOnce)
{
    struct Owner : CNetHandler {
        std::atomic<int> exceptions{0};
        int handle_closed(CNetHandler*) override
        {
            delete this;
            return 0;
        }
        int handle_message(int, int msg, int) override
        {
            if (msg == msgSockException) {
                ++exceptions;
            }
            return 0;
        }
    };
    Owner& owner = *new Owner;
    Receiver bad, good;
    bad.open();
    good.open();
    good.reader->start();
    bad.sender->SetOwner(owner.GetID());
    CMediaBuffer buffer;
    buffer.add_sender(bad.sender);
    buffer.add_sender(good.sender);
    putFrame(buffer, 0, 100, true);
    // A reset: the peer goes away with data unread.
    struct linger hard = {1, 0};
    setsockopt(bad.pair.client.GetHandle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    bad.pair.client.Close();
    for (uint32_t seq = 1; seq < 50; ++seq) {
        putFrame(buffer, seq, 100000, seq % 10 == 0);
        if (owner.exceptions.load() > 0) {
            break;
        }
    }
    // The buffer sends when a frame is put or flushed: what a full socket
    // held back, and the failure of the reset one, come with a flush.
    ASSERT_TRUE(NetTest::eventually([&] {
        buffer.Flush();
        return owner.exceptions.load() > 0;
    }));
    putFrame(buffer, 99, 100, true);
    ASSERT_TRUE(NetTest::eventually([&] {
        buffer.Flush();
        return good.reader->received(99);
    }));
    EXPECT_EQ(owner.exceptions.load(), 1);
    bad.reader->stop();
    bad.sender->DetachStream();
    bad.sender->Close();
    good.close(buffer);
    owner.Close();
}

namespace {

std::atomic<uint64_t> s_senderNowUs{1000};

uint64_t senderClock()
{
    return s_senderNowUs;
}

} // namespace

// The block limit in microseconds is the product taken as an unsigned 32-bit
// number: the default -1 tells the owner of a socket blocked for
// 4,293,967,296 us (about 71.6 minutes), not one microsecond sooner, and not
// never.
TEST_F(MediaBufferTest, TheDefaultBlockLimitTellsTheOwnerAfterAboutSeventyOneMinutes)
{
    struct Owner : CNetHandler {
        std::atomic<int> exceptions{0};
        int handle_closed(CNetHandler*) override
        {
            delete this;
            return 0;
        }
        int handle_message(int, int msg, int) override
        {
            if (msg == msgSockException) {
                ++exceptions;
            }
            return 0;
        }
    };
    Owner& owner = *new Owner;
    Receiver r;
    r.open();
    r.throttle();
    r.sender->SetOwner(owner.GetID());
    r.sender->SetClock(CMediaStreamSender::ClockProc(&senderClock));
    CMediaBuffer buffer;
    buffer.add_sender(r.sender);
    Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelWarn);
    const std::string reported = "MediaStreamSender Send socket exception for timeout!";
    // More than the throttle lets through while its clock stands still: the
    // rest blocks from here.
    const uint64_t blockedAt = s_senderNowUs;
    putFrame(buffer, 0, 3 * throttledWindow, true);
    buffer.Flush();
    s_senderNowUs = blockedAt + 4293967295u;
    buffer.Flush();
    EXPECT_FALSE(capture.contains(reported)) << "told a microsecond early";
    s_senderNowUs = blockedAt + 4293967296u;
    buffer.Flush();
    EXPECT_TRUE(capture.contains(reported));
    EXPECT_TRUE(NetTest::eventually([&] { return owner.exceptions.load() == 1; }));
    r.close(buffer);
    owner.Close();
}

TEST_F(MediaBufferTest, AFrameHeldBackBySideDataGoesOutAfterIt)
{
    Receiver r;
    r.open();
    r.reader->start();
    r.throttle();
    CMediaBuffer buffer;
    buffer.add_sender(r.sender);
    putFrame(buffer, 0, throttledWindow - 100, true);
    ASSERT_TRUE(NetTest::eventually([&] {
        buffer.Flush();
        return r.reader->received(0);
    }));
    // The window lets only part of the reply through before frame 1.
    std::string reply(1000, 'r');
    ASSERT_TRUE(r.sender->put_other_data(reply.data(), static_cast<int>(reply.size())));
    putFrame(buffer, 1, 500, true);
    s_nowMs += 2000;
    putFrame(buffer, 2, 500, true);
    ASSERT_TRUE(NetTest::eventually([&] {
        buffer.Flush();
        return r.reader->received(2);
    }));
    EXPECT_EQ(r.reader->sequences(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(r.reader->text(), reply);
    EXPECT_TRUE(r.reader->intact());
    r.close(buffer);
}

TEST_F(MediaBufferTest, AnEmptyFrameDoesNotHoldUpASenderThatIsBehind)
{
    struct Case {
        const char* name;
        uint32_t frames;  // frame 0 a key frame, the rest not
        bool lastIsKey;
        uint32_t emptyAt; // frames put ahead of the empty one
        bool emptyIsKey;
        int emptyPackets;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"empty key frame first", 4, false, 0, true, 1, {0, 1, 2, 3}},
        {"empty key frame between", 4, false, 2, true, 1, {0, 1, 2, 3}},
        {"empty frame between", 4, false, 2, false, 1, {0, 1, 2, 3}},
        {"empty frame of three packets", 4, false, 3, false, 3, {0, 1, 2, 3}},
        {"empty frame last", 4, false, 4, false, 1, {0, 1, 2, 3}},
        // 2 to 4 expire behind the empty frame; the rest wait for the key frame.
        {"frames behind it still expire", 16, true, 2, true, 1, {0, 1, 15}},
    };
    const int emptyTag = 99;
    auto frameSize = [](uint32_t seq) { return seq == 0 ? throttledWindow - 100 : 100 + seq; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        r.open();
        r.reader->start();
        r.throttle();
        r.recordSent();
        CMediaBuffer buffer;
        buffer.add_sender(r.sender);
        // Frame 0 leaves room for part of frame 1; the rest waits for the next window.
        for (uint32_t seq = 0;; ++seq) {
            if (seq == c.emptyAt) {
                buffer.SetFrameTag(nullptr, emptyTag);
                putEmptyFrame(buffer, c.emptyIsKey, c.emptyPackets);
            }
            if (seq == c.frames) {
                break;
            }
            buffer.SetFrameTag(nullptr, static_cast<int>(seq));
            bool key = seq == 0 || (c.lastIsKey && seq == c.frames - 1);
            putFrame(buffer, seq, frameSize(seq), key);
        }
        s_nowMs += 2000;
        ASSERT_TRUE(NetTest::eventually([&] {
            buffer.Flush();
            return r.reader->received(c.frames - 1);
        }));
        EXPECT_EQ(r.reader->sequences(), c.expected);
        EXPECT_TRUE(r.reader->intact());
        // The empty frame is reported in its place, with size 0.
        std::vector<int64_t> expectedSent;
        bool emptyReported = false;
        for (uint32_t seq : c.expected) {
            if (!emptyReported && seq >= c.emptyAt) {
                expectedSent.push_back(emptyTag * 100000);
                emptyReported = true;
            }
            expectedSent.push_back(seq * 100000 + frameSize(seq));
        }
        if (!emptyReported) {
            expectedSent.push_back(emptyTag * 100000);
        }
        EXPECT_EQ(r.sent, expectedSent);
        // Every frame was passed, so none is kept.
        EXPECT_EQ(s_livePackets.load(), 0);
        r.close(buffer);
    }
}

// Three hundred receivers at once behind small socket buffers, so that every
// frame goes out in pieces as each socket turns writable again.
TEST_F(MediaBufferTest, FansOutToThreeHundredReceivers)
{
    const int count = 300;
    const uint32_t total = 8;
    std::vector<std::unique_ptr<Receiver>> r;
    {
        CMediaBuffer buffer;
        for (int i = 0; i < count; ++i) {
            r.emplace_back(new Receiver);
            ASSERT_NO_FATAL_FAILURE(r.back()->open());
            r.back()->pair.server->SetSockSendBuf(4096);
            r.back()->pair.client.SetSockRecvBuf(4096);
            buffer.add_sender(r.back()->sender);
        }
        for (uint32_t seq = 0; seq < total; ++seq) {
            putFrame(buffer, seq, 16000 + seq, seq % 4 == 0);
            // The receivers are read here, on this thread, one after the
            // other; each frame is awaited by all before the next one.
            ASSERT_TRUE(NetTest::eventually(
                [&] {
                    buffer.Flush();
                    bool all = true;
                    for (auto& x : r) {
                        x->reader->readOnce(0);
                        all = all && x->reader->received(seq);
                    }
                    return all;
                },
                60000))
                << "frame " << seq;
        }
        for (int i = 0; i < count; ++i) {
            std::vector<uint32_t> got = r[static_cast<size_t>(i)]->reader->sequences();
            ASSERT_EQ(got.size(), total) << "receiver " << i;
            for (uint32_t s = 0; s < total; ++s) {
                ASSERT_EQ(got[s], s) << "receiver " << i;
            }
            EXPECT_TRUE(r[static_cast<size_t>(i)]->reader->intact()) << "receiver " << i;
        }
        for (auto& x : r) {
            x->close(buffer);
        }
    }
}
