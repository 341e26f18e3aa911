// The quick-multicast UDP sender: media indexes and parsers from SDP texts,
// the caller's array of media indexes, destinations and their refusals,
// frames as whole RTP datagrams with first values of each sender's own, a
// new SDP while frames flow. Real peers in the program's own network
// namespace: ffprobe and ffmpeg read the multicast session from the
// sender's SDP, a python member checks the sequence numbers.
#include "streamsvr/transport/quickmulticast/UdpStreamSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/ReactorSupport.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using Orvik::StreamApp::createUdpStreamSender;
using Orvik::StreamApp::IUdpStreamSender;
using Orvik::Test::CStreamLogCapture;
using Orvik::Test::eventually;
using MpegTest::SourceFrame;
using MpegTest::h264Clip;
using MpegTest::sourceFrames;
using RtpTest::SdpMedia;

namespace {

// Releases the sender through its own destroy(), so a test that leaves early at a failed ASSERT
// still gives the sender back.
struct SenderDeleter {
    void operator()(IUdpStreamSender* sender) const { sender->destroy(); }
};
typedef std::unique_ptr<IUdpStreamSender, SenderDeleter> SenderPtr;

// The sender's channel sends and receives on the reactor's threads.
SenderPtr makeSender(int type = 2)
{
    // Comes before the sender is made, because the channel that Attach sets up depends on the
    // reactor's threads.
    NetTest::startReactor();
    return SenderPtr(createUdpStreamSender(type));
}

// Splits each line at whitespace into media, payload type and rtpmap: "video 96 H264/90000"
// becomes a video section with payload type 96. The rtpmap is one word, so text after a further
// space is dropped. Port 5000 is a filler; the tests that read datagrams pass the receiver's port
// to Attach instead.
std::string sdpOf(const std::vector<std::string>& media)
{
    std::vector<SdpMedia> sections;
    for (const std::string& line : media) {
        std::istringstream words(line);
        SdpMedia section;
        words >> section.media >> section.payloadType >> section.rtpmap;
        section.port = 5000;
        sections.push_back(section);
    }
    return RtpTest::sdpOf(sections);
}

// Built during static initialization, so the helpers behind it must not lean on a global of
// another source file that may not be set up yet.
const std::string h264Sdp = sdpOf({"video 96 H264/90000"});

// Copies the clip's bytes into a fresh frame, so the shared clip stays as it was whatever the
// sender does with the frame.
CMediaFrame frameOf(const SourceFrame& source)
{
    CMediaFrame frame(source.bytes.size(), CMediaFrame::memoryPacket);
    frame.resize(source.bytes.size());
    std::memcpy(frame.getBuffer(), source.bytes.data(), source.bytes.size());
    frame.setType(source.type);
    // Key frames get level 1 and the other frame types 10.
    frame.setLevel(source.type == 'I' ? 1 : 10);
    frame.setTimestamp(static_cast<int64_t>(source.timeMs), 0);
    return frame;
}

const std::vector<SourceFrame>& clipFrames()
{
    // Read on the first call and kept for the process. Initialization of a local static is
    // thread-safe, so the sending thread may call this too.
    static const std::vector<SourceFrame> frames = sourceFrames(h264Clip(), 40, false);
    return frames;
}

// A datagram socket for Attach: the sender's channel owns it.
int datagramSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// A receiving socket on 127.0.0.1 and a port that was free.
struct Receiver {
    // Closed by the destructor: hand a Receiver on by reference, since a copy would close the same
    // descriptor a second time.
    int fd = RtpTest::udpSocket(Rig::freePort(SOCK_DGRAM));
    // Asks the socket itself, as the number drawn from freePort is not kept. The kernel answers in
    // network byte order.
    int port() const
    {
        sockaddr_in address = {};
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // Drains the socket without waiting: once the queue is empty recv returns -1 and the loop
    // ends. A call therefore returns just what came since the previous one, and a caller that
    // wants a total must add the results up.
    std::vector<std::string> datagrams() const
    {
        std::vector<std::string> received;
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut and
        // the size checks see true lengths.
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) >= 0) {
            received.emplace_back(buf, static_cast<size_t>(n));
        }
        return received;
    }
    ~Receiver() { close(fd); }
};

// Bytes 8 to 11 of the RTP header, most significant first: 12 34 56 78 gives 0x12345678. The
// caller must have made sure of at least 12 bytes.
uint32_t ssrcOf(const std::string& datagram)
{
    const auto* p = reinterpret_cast<const uint8_t*>(datagram.data());
    // The top byte is widened to unsigned first; as a plain int, a value from 0x80 up shifted by
    // 24 would run into the sign bit.
    return static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
}

// Bytes 2 and 3 of the RTP header, high byte first: 01 F4 gives 500.
uint16_t sequenceOf(const std::string& datagram)
{
    const auto* p = reinterpret_cast<const uint8_t*>(datagram.data());
    return static_cast<uint16_t>(p[2] << 8 | p[3]);
}

} // namespace

// The array receives media indexes that depend on the kind of media, not on its place in the SDP:
// with audio listed before video the answer is {1, 0}, and the metadata section gets 4. The result
// is the number of indexes written, 0 for sender type 1, or -1 on refusal.
TEST(UdpStreamSender, MediaIndexesAndParsersFromTheSdp)
{
    const struct {
        std::string sdp;
        int senderType;
        int capacity;
        int result;
        std::vector<int> indexes;
        const char* logged;
    } cases[] = {
        {sdpOf({"audio 0 PCMU/8000", "video 96 H264/90000"}), 2, 8, 2, {1, 0}, nullptr},
        {sdpOf({"video 96 MP4V-ES/90000", "application 107 vnd.onvif.metadata/90000"}), 2, 8, 2, {0, 4}, nullptr},
        // Still a parser, for encode type 0.
        {sdpOf({"video 96 H265/90000"}), 2, 8, 1, {0}, "Not Support Video ForMat:H265"},
        {sdpOf({"text 98 t140/1000"}), 2, 8, -1, {}, nullptr},
        {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=none\r\nt=0 0\r\n", 2, 8, -1, {}, "meidaNum invalid!"},
        {h264Sdp, 1, 8, 0, {}, "not support this type: 1"},
        // The caller's array had room for two.
        {sdpOf({"video 96 H264/90000", "audio 0 PCMU/8000", "application 107 x/90000"}), 2, 2, -1, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdp);
        SenderPtr sender = makeSender(c.senderType);
        // One slot more than the call is told about, all preset to -7, so a write past the
        // capacity shows up in the last slot.
        std::vector<int> indexes(static_cast<size_t>(c.capacity) + 1, -7);
        CStreamLogCapture log;
        EXPECT_EQ(sender->attachSdp(c.sdp.c_str(), indexes.data(), c.capacity), c.result);
        for (size_t i = 0; i < indexes.size(); ++i) {
            // Slots past the expected indexes must still hold -7. For the refused texts that means
            // the whole array: three sections with a capacity of 2 leave not even the first two
            // indexes behind.
            EXPECT_EQ(indexes[i], i < c.indexes.size() ? c.indexes[i] : -7) << i;
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
    }
}

TEST(UdpStreamSender, DestinationsAndTheirRefusals)
{
    SenderPtr sender = makeSender();
    const struct {
        int handle;
        int channelId;
        const char* peer;
        int port;
    } refused[] = {{-1, 0, "127.0.0.1", 5000}, {0, 9, "127.0.0.1", 5000}, {0, -1, "127.0.0.1", 5000},
                   {0, 0, nullptr, 5000}, {0, 0, "127.0.0.1", -1}};
    // Each row has one bad argument: the handle, a channel id too high, a negative one, a null
    // peer, a negative port. Handle 0 is the process's standard input, so the later rows count on
    // being refused.
    for (const auto& r : refused) {
        EXPECT_FALSE(sender->Attach(r.handle, r.channelId, r.peer, r.port, false)) << r.channelId;
    }
    // The same sender still takes a good destination on channel 0, so the refusals above did not
    // use up that id.
    EXPECT_TRUE(sender->Attach(datagramSocket(), 0, "127.0.0.1", 5000, true));
}

// A data channel the transport channel refuses (a second destination for
// one id) is not reported as attached.
TEST(UdpStreamSender, ARefusedDataChannelIsNotReportedAsAttached)
{
    SenderPtr sender = makeSender();
    EXPECT_TRUE(sender->Attach(datagramSocket(), 0, "127.0.0.1", 5000, true));
    int second = datagramSocket();
    EXPECT_FALSE(sender->Attach(second, 0, "127.0.0.1", 5002, false));
    // After a refusal the socket still belongs to the caller and has to be closed here; the
    // accepted ones go to the channel.
    close(second);
    // Detaching frees id 0. The same id with port 5002 is then accepted, which shows that the
    // taken id was the reason for the refusal and not the destination.
    EXPECT_TRUE(sender->detach(0));
    EXPECT_TRUE(sender->Attach(datagramSocket(), 0, "127.0.0.1", 5002, true));
}

TEST(UdpStreamSender, FramesThatCannotBeSentAreRefused)
{
    SenderPtr sender = makeSender();
    int indexes[2];
    // Gives index 0 a parser, so the refusal of the empty frame on that index further down comes
    // from the frame and not from the index.
    ASSERT_EQ(sender->attachSdp(h264Sdp.c_str(), indexes, 2), 1);
    CMediaFrame frame = frameOf(clipFrames()[0]);
    CMediaFrame invalid;
    CStreamLogCapture log;
    EXPECT_FALSE(sender->sendFrame(-1, frame));
    EXPECT_FALSE(sender->sendFrame(8, frame));
    EXPECT_FALSE(sender->sendFrame(0, invalid));
    // The text includes the index, so the message for -1 cannot satisfy this check.
    EXPECT_TRUE(log.contains("Mediaframe put parameter is bad, igored. mediaIndex :[8]"));
    // Index 2 gets past the parameter check that stops 8, but the SDP has just a video section, so
    // no parser stands behind it and a different message is logged.
    EXPECT_FALSE(sender->sendFrame(2, frame));
    EXPECT_TRUE(log.contains("media index 2 has no stream parser create."));
}

// The first values used to come from rand() seeded with the time: two
// senders made in one second sent the same SSRC and sequence numbers.
TEST(UdpStreamSender, TwoSendersSendWholePacketsWithFirstValuesOfTheirOwn)
{
    // Keeps both runs' datagrams, as they are compared after the senders and receivers are gone.
    std::vector<std::vector<std::string>> sent;
    for (int n = 0; n < 2; ++n) {
        // Declared before the sender and so destroyed after it: the port stays open for as long as
        // the sender may send.
        Receiver receiver;
        SenderPtr sender = makeSender();
        int indexes[1];
        ASSERT_EQ(sender->attachSdp(h264Sdp.c_str(), indexes, 1), 1);
        ASSERT_TRUE(sender->Attach(datagramSocket(), 0, "127.0.0.1", receiver.port(), true));
        for (int f = 0; f < 3; ++f) {
            CMediaFrame frame = frameOf(clipFrames()[static_cast<size_t>(f)]);
            ASSERT_TRUE(sender->sendFrame(0, frame));
        }
        // Lives outside the lambda because eventually may call it several times and each call
        // empties the socket. Waiting for more than three datagrams from three frames means that
        // at least one frame had to take several.
        std::vector<std::string> datagrams;
        ASSERT_TRUE(eventually([&] {
            for (const std::string& d : receiver.datagrams()) {
                datagrams.push_back(d);
            }
            return datagrams.size() > 3;
        }));
        for (size_t i = 0; i < datagrams.size(); ++i) {
            ASSERT_GE(datagrams[i].size(), 12u);
            EXPECT_LE(datagrams[i].size(), 1500u);
            // The top two bits hold the RTP version: 0x80 >> 6 is 2. Without the cast a signed
            // char would make it negative.
            EXPECT_EQ(static_cast<uint8_t>(datagrams[i][0]) >> 6, 2);
            // The mask drops the marker bit, which shares the byte with the payload type: 0xE0 and
            // 0x60 both give 96.
            EXPECT_EQ(static_cast<uint8_t>(datagrams[i][1]) & 0x7f, 96);
            EXPECT_EQ(ssrcOf(datagrams[i]), ssrcOf(datagrams[0]));
            // The sum is cut back to 16 bits, because a random first value may lie near the end:
            // 65535 is followed by 0.
            EXPECT_EQ(sequenceOf(datagrams[i]), static_cast<uint16_t>(sequenceOf(datagrams[0]) + i));
        }
        sent.push_back(datagrams);
    }
    EXPECT_NE(ssrcOf(sent[0][0]), ssrcOf(sent[1][0]));
    EXPECT_NE(sequenceOf(sent[0][0]), sequenceOf(sent[1][0]));
}

// A second SDP while frames flow used to change a parser under sendFrame.
TEST(UdpStreamSender, ANewSdpWhileFramesFlow)
{
    Receiver receiver;
    SenderPtr sender = makeSender();
    int indexes[1];
    ASSERT_EQ(sender->attachSdp(h264Sdp.c_str(), indexes, 1), 1);
    ASSERT_TRUE(sender->Attach(datagramSocket(), 0, "127.0.0.1", receiver.port(), true));
    // Written by the test's thread and read by the sending one.
    std::atomic<bool> stop {false};
    std::thread frames([&] {
        for (size_t f = 0; !stop; ++f) {
            CMediaFrame frame = frameOf(clipFrames()[f % clipFrames().size()]);
            // EXPECT lets the loop go on after a failure, so frames keep flowing for as long as
            // SDPs are being exchanged.
            EXPECT_TRUE(sender->sendFrame(0, frame));
            // Thrown away; this keeps the receiving socket's buffer from staying full.
            receiver.datagrams();
        }
    });
    for (int n = 0; n < 200; ++n) {
        // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
        // joined, which ends the process.
        EXPECT_EQ(sender->attachSdp(h264Sdp.c_str(), indexes, 1), 1);
    }
    // Must come before join, as the loop in the thread has no other end.
    stop = true;
    frames.join();
}

namespace {

// An address of the administratively scoped multicast range. The SDP, the sender's destination and
// the check for membership share it, so they agree on the group.
const char* const group = "239.255.12.34";

// SetUp gives one SDP both to the sender and, as a file, to the readers. A test then calls
// start(), which returns once the reader listens, and sendUntil(), which feeds the group until the
// reader has exited. What the reader left in the directory is checked last.
class QuickMulticast : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        // A skip in the base class returns from its own SetUp alone; without this check the rest
        // would run in a network that was not set up.
        if (IsSkipped()) {
            return;
        }
        port = Rig::freePort(SOCK_DGRAM, 2);
        CSdpParser parser;
        parser.setOrigin("-", 1, 1, "IN", "IP4", "127.0.0.1");
        parser.setSessionName("quick multicast");
        parser.setSessionConnection(group, 1, 0);
        parser.addTime(0, 0);
        parser.addMedia("video", port, 1, "RTP/AVP", "96", 0);
        parser.addMediaAttribute(0, "rtpmap", "96 H264/90000");
        sdp = parser.getSdpString();
        Orvik::Test::writeFile(dir.path("sender.sdp"), sdp);
        int indexes[1];
        ASSERT_EQ(sender->attachSdp(sdp.c_str(), indexes, 1), 1);
        ASSERT_EQ(indexes[0], 0);
        ASSERT_TRUE(sender->Attach(datagramSocket(), 0, group, port, true));
        // Cut before a reader waits: the member gives up after a quiet second.
        ASSERT_FALSE(clipFrames().empty());
    }

    // The clip at its frame rate, over and over, until done answers true.
    void sendUntil(const std::function<bool()>& done)
    {
        // Bounds the loop at 30 seconds, about 750 frames at 40 ms each. Running out is not
        // reported here: the caller finds out from the reader's missing output.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (size_t f = 0; !done() && std::chrono::steady_clock::now() < until; ++f) {
            CMediaFrame frame = frameOf(clipFrames()[f % clipFrames().size()]);
            ASSERT_TRUE(sender->sendFrame(0, frame));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    // True once a socket of the namespace is bound to the port on any
    // address (readers bind the group's, which a probing bind would not meet).
    bool portBound() const
    {
        // The table writes the port as four upper-case hex digits after a colon: 5004 is ":138C".
        char hex[8];
        snprintf(hex, sizeof(hex), ":%04X", port);
        std::istringstream table(Orvik::Test::readFile("/proc/net/udp"));
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            // The second word of a row is the local address and port. A socket that merely sends
            // to the port has it in the remote column and does not count.
            fields >> slot >> local;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) {
                return true;
            }
        }
        return false;
    }
    // True once a socket of the namespace is a member of the group. A reader
    // joins after it binds: what is sent between the two never reaches it.
    static bool groupJoined()
    {
        char hex[9];
        snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned>(inet_addr(group)));
        return Orvik::Test::readFile("/proc/net/igmp").find(hex) != std::string::npos;
    }
    // A reader of the SDP, started and listening on the port.
    std::unique_ptr<Rig::CChildProcess> start(const std::vector<std::string>& argv)
    {
        auto process = std::make_unique<Rig::CChildProcess>(argv, dir.path("out"), dir.path("err"));
        // Also ends when the process has exited, so a reader that fails at once does not hold the
        // test up; its output then shows why.
        EXPECT_TRUE(eventually([&] { return !process->running() || (portBound() && groupJoined()); }));
        return process;
    }

    Orvik::Test::CTempDir dir {"quickmulticast"};
    SenderPtr sender = makeSender();
    int port = -1;
    std::string sdp;
};

} // namespace

TEST_F(QuickMulticast, FfprobeAndFfmpegReadTheSessionFromTheSendersSdp)
{
    // The whitelist is needed because the input is a file that leads to UDP and RTP streams, which
    // the tools do not open from a file by default.
    auto probe = start({"/usr/bin/ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-show_entries",
                        "stream=codec_name,width,height", "-of", "csv=p=0", dir.path("sender.sdp")});
    sendUntil([&] { return !probe->running(); });
    EXPECT_EQ(Orvik::Test::readFile(dir.path("out")), "h264,320,240\n") << Orvik::Test::readFile(dir.path("err"));

    auto decoder = start({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-protocol_whitelist", "file,udp,rtp", "-i",
                          dir.path("sender.sdp"), "-frames:v", "50", "-f", "framemd5", dir.path("frames")});
    // The second reader joins a session already under way: the sender is the same one, while the
    // clip starts again at its first frame.
    sendUntil([&] { return !decoder->running(); });
    // With "-v error" the decoder is silent unless something is wrong, so lost or damaged packets
    // would show as text here.
    EXPECT_EQ(Orvik::Test::readFile(dir.path("err")), "");
    std::string frames = Orvik::Test::readFile(dir.path("frames"));
    size_t lines = 0;
    // The stream took its own copy of the text, so the string can serve as the line buffer.
    for (std::istringstream in(frames); std::getline(in, frames);) {
        // framemd5 writes its header lines with a leading '#' and then one line for each decoded
        // frame.
        lines += frames.empty() || frames[0] == '#' ? 0 : 1;
    }
    EXPECT_EQ(lines, 50u);
}

TEST_F(QuickMulticast, AMemberSeesConsecutiveSequenceNumbers)
{
    auto member = start({"/usr/bin/python3", std::string(STREAMSVR_RIG_DIR) + "/multicast_member.py", "--group", group,
                         "--port", std::to_string(port), "--count", "300"});
    // Waits for the member's own word as well, so that it is past its setup before the first frame
    // goes out.
    ASSERT_TRUE(eventually([&] { return Orvik::Test::readFile(dir.path("out")).find("ready") != std::string::npos; }));
    sendUntil([&] { return !member->running(); });
    std::istringstream lines(Orvik::Test::readFile(dir.path("out")));
    std::string word;
    // Takes "ready" off the front; otherwise the first numeric read would fail and the loop below
    // would collect nothing.
    lines >> word;
    std::vector<long> sequences;
    long sequence, ssrc, length;
    // -1 stands for none seen yet and cannot collide with an SSRC, which is unsigned.
    long firstSsrc = -1;
    while (lines >> sequence >> ssrc >> length) {
        if (firstSsrc == -1) {
            firstSsrc = ssrc;
        }
        EXPECT_EQ(ssrc, firstSsrc);
        EXPECT_LE(length, 1500);
        sequences.push_back(sequence);
    }
    ASSERT_EQ(sequences.size(), 300u) << Orvik::Test::readFile(dir.path("err"));
    for (size_t i = 1; i < sequences.size(); ++i) {
        // The modulo covers a run that crosses the end of the 16-bit range, where 65535 is
        // followed by 0.
        ASSERT_EQ(sequences[i], (sequences[i - 1] + 1) % 65536) << i;
    }
}
